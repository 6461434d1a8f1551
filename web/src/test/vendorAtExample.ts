// For tests of the update check: the pages' vendor service at an ordinary https address instead of
// the unset default under .invalid, to which nothing is ever sent.
import { vi } from 'vitest';

vi.mock('../shared/buildConfig', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../shared/buildConfig')>();
  return { buildConfig: Object.freeze({ ...actual.buildConfig, vendorBaseUrl: 'https://vendor.example.com' }) };
});
