#ifndef TEMPERATURE_H
#define TEMPERATURE_H

/* Degrees Celsius to Fahrenheit. */
double celsius_to_fahrenheit(double celsius);

/* Rounds to the nearest whole degree, halves away from zero. */
long round_degrees(double degrees);

#endif
