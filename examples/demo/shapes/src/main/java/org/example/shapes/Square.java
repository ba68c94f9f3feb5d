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
}
