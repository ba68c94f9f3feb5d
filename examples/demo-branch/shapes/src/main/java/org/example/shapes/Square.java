package org.example.shapes;

/** A square with a whole-number side. */
public final class Square {
  private final int side;

  public Square(int side) {
    if (side < 0) {
      throw new IllegalArgumentException("negative side");
    }
    this.side = side;
  }

  public int area() {
    return side * side;
  }

  public int perimeter() {
    return 4 * side;
  }

  /** The square of the diagonal's length, a whole number where the diagonal is not. */
  public int diagonalSquared() {
    return 2 * side * side;
  }

  /** Whether this square fits inside a circle of the given radius. */
  public boolean fitsInCircle(int radius) {
    if (radius < 0) {
      return false;
    }
    return diagonalSquared() <= 4 * radius * radius;
  }
}
