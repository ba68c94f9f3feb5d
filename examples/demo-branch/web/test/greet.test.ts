import { describe, expect, it } from "vitest";
import { farewell, greet } from "../src/greet";

describe("greet", () => {
  it("names the visitor", () => {
    expect(greet("Ada")).toBe("Hello, Ada!");
  });

  it("trims the name", () => {
    expect(greet("  Grace ")).toBe("Hello, Grace!");
  });

  it("says goodbye", () => {
    expect(farewell("Ada")).toBe("Goodbye, Ada!");
  });
});
