/*
 * Converts Celsius to Fahrenheit and rounds degrees half away from zero.
 */
#include "temperature.h"

double celsius_to_fahrenheit(double celsius) { return celsius * 9.0 / 5.0 + 32.0; }

long round_degrees(double degrees) {
  if (degrees < 0) return -(long)(-degrees + 0.5);
  return (long)(degrees + 0.5);
}
