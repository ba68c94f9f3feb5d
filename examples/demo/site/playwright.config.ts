import { defineConfig } from "@playwright/test";

// Debian's Chromium, headless: Playwright downloads no browser of its own.
export default defineConfig({
  testDir: "tests",
  retries: 0,
  workers: 1,
  use: {
    headless: true,
    screenshot: "only-on-failure",
    launchOptions: {
      executablePath: "/usr/bin/chromium",
      args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
    },
  },
  projects: [{ name: "chromium" }],
});
