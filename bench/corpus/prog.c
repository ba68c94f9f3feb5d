/*
 * Counts the positive even arguments whose digits sum to more than 5, printing "negative" or
 * "zero" for those arguments, and exits 1 when the count passes three.
 */
#include <stdio.h>
#include <stdlib.h>

static int classify(int x) {
  if (x < 0) return -1;
  if (x == 0) return 0;
  return x > 100 ? 2 : 1;
}

static int sum_digits(int x) {
  int total = 0;
  while (x > 0) {
    total += x % 10;
    x /= 10;
  }
  return total;
}

static int unused(int x) {
  if (x & 1) return x * 3 + 1;
  return x / 2;
}

int main(int argc, char** argv) {
  int count = 0;
  for (int i = 1; i < argc; ++i) {
    int x = atoi(argv[i]);
    switch (classify(x)) {
      case -1:
        printf("negative\n");
        break;
      case 0:
        printf("zero\n");
        break;
      default:
        /* Both classify results 1 and 2 land here. Example: 42 has a digit sum of 6 and is even,
           so it adds 1. */
        count += sum_digits(x) > 5 && x % 2 == 0;
    }
  }
  printf("%d\n", count);
  return count > 3 ? 1 : 0;
}
