import { check, eventually, open } from "./harness.mjs";

export default [
  {
    name: "every document mounts on the mock",
    run: async ({ browser, origin }) => {
      for (const doc of ["index", "guide", "driver", "widget"]) {
        const { page, context, errors } = await open(browser, origin, doc);
        await eventually(async () => (await page.locator("body *").count()) > 3, `${doc} renders`);
        check(errors.length === 0, `${doc} page errors: ${errors.join("; ")}`);
        await context.close();
      }
    },
  },
];
