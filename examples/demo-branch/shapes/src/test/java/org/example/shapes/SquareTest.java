package org.example.shapes;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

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

  @Test
  void diagonal() {
    assertEquals(18, new Square(3).diagonalSquared());
    assertTrue(new Square(2).fitsInCircle(2));
  }
}
