import { describe, expect, it } from "vitest";
import { greet } from "../src/greet";

describe("greet", () => {
  it("names the visitor", () => {
    expect(greet("Ada")).toBe("Hello, Ada!");
  });

  it("trims the name", () => {
    expect(greet("  Grace ")).toBe("Hello, Grace!");
  });
});
