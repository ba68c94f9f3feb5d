package org.example.shapes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

class SquareTest {
  @Test
  void area() {
    assertEquals(9, new Square(3).area());
  }

  @Test
  void refusesANegativeSide() {
    assertThrows(IllegalArgumentException.class, () -> new Square(-1));
  }
}
