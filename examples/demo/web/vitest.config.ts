import { defineConfig } from "vitest/config";

// tolvex-test names the JSON report and the coverage directory in the environment.
export default defineConfig({
  test: {
    include: ["test/**/*.test.ts"],
    reporters: process.env.VITEST_JSON_REPORT ? ["default", "json"] : ["default"],
    outputFile: process.env.VITEST_JSON_REPORT ? { json: process.env.VITEST_JSON_REPORT } : {},
    coverage: {
      provider: "v8",
      include: ["src/**/*.ts"],
      reporter: ["lcov", "text"],
      reportsDirectory: process.env.VITEST_COVERAGE_DIR ?? "coverage",
    },
  },
});
