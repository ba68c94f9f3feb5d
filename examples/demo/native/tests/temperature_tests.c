/* One program for the tests: the first argument names the case. */
#include <stdio.h>
#include <string.h>

#include "temperature.h"

int main(int argc, char **argv) {
  const char *name = argc > 1 ? argv[1] : "";
  if (strcmp(name, "converts") == 0) return celsius_to_fahrenheit(100.0) == 212.0 ? 0 : 1;
  if (strcmp(name, "rounds") == 0) return round_degrees(21.5) == 22 ? 0 : 1;
  printf("unknown case %s\n", name);
  return 2;
}
