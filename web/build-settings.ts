// Build settings handed to the page build as environment variables (CMake passes its cache
// variables; a plain `npm run build` uses the same defaults as CMake). They are checked here so a
// mistyped origin fails the build instead of producing pages whose requests the content security
// policy later refuses.

export interface BuildSettings {
  version: string;
  identifier: string;
  vendorBaseUrl: string;
  // The vendor's web site (its home page on the www host) and the hosts its button may open.
  websiteUrl: string;
  websiteHosts: string[];
  deepseekApiOrigin: string;
  deepseekPlatformOrigin: string;
  deepseekChatOrigin: string;
  platformName: string;
  testing: boolean;
}

export const defaultSettingsEnv: Readonly<Record<string, string>> = {
  QUIBRELLE_VERSION: '0.3.24',
  QUIBRELLE_IDENTIFIER: 'com.quibrelle.desktop',
  QUIBRELLE_VENDOR_BASE_URL: 'https://vendor.quibrelle.invalid',
  QUIBRELLE_WEBSITE_URL: 'https://www.quibrelle.invalid',
  QUIBRELLE_DEEPSEEK_API_ORIGIN: 'https://api.deepseek.com',
  QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN: 'https://platform.deepseek.com',
  QUIBRELLE_DEEPSEEK_CHAT_ORIGIN: 'https://chat.deepseek.com',
  QUIBRELLE_PLATFORM_NAME: 'linux',
  QUIBRELLE_TESTING: 'OFF',
};

// CMake's notion of a true constant.
function parseFlag(name: string, raw: string): boolean {
  const value = raw.trim().toUpperCase();
  if (['1', 'ON', 'YES', 'TRUE', 'Y'].includes(value)) return true;
  if (['', '0', 'OFF', 'NO', 'FALSE', 'N'].includes(value)) return false;
  throw new Error(`${name}: not a flag: "${raw}"`);
}

function isLoopbackHttp(url: URL): boolean {
  return url.protocol === 'http:' && url.hostname === '127.0.0.1';
}

// An origin is a scheme, a host and an optional port: nothing else, not even a trailing slash,
// because the pages join paths onto it and the security policy lists it verbatim. Plain http is
// accepted only for 127.0.0.1 in a test build, where the fake servers live.
function parseOrigin(name: string, raw: string, testing: boolean): string {
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(`${name}: not a URL: "${raw}"`);
  }
  if (url.protocol !== 'https:' && !(testing && isLoopbackHttp(url))) {
    throw new Error(`${name}: must be an https origin: "${raw}"`);
  }
  if (url.username || url.password || url.search || url.hash || url.origin !== raw) {
    throw new Error(`${name}: must be a bare origin such as https://host: "${raw}"`);
  }
  return url.origin;
}

// The vendor service may live under a path; the pages join their paths onto it, so a trailing
// slash is dropped.
function parseBaseUrl(name: string, raw: string, testing: boolean): string {
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(`${name}: not a URL: "${raw}"`);
  }
  parseOrigin(name, url.origin, testing);
  if (url.username || url.password || url.search || url.hash) {
    throw new Error(`${name}: must carry no credentials, query or fragment: "${raw}"`);
  }
  return url.origin + url.pathname.replace(/\/+$/, '');
}

function matching(name: string, raw: string, pattern: RegExp, what: string): string {
  if (!pattern.test(raw)) throw new Error(`${name}: must be ${what}: "${raw}"`);
  return raw;
}

// The web site is an https address; its two hosts are the www host and the bare domain.
function website(raw: string): { websiteUrl: string; websiteHosts: string[] } {
  const name = 'QUIBRELLE_WEBSITE_URL';
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    throw new Error(`${name}: not a URL: "${raw}"`);
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.search || url.hash) {
    throw new Error(`${name}: must be an https address without credentials, query or fragment: "${raw}"`);
  }
  const bare = url.hostname.replace(/^www\./, '');
  return { websiteUrl: url.href, websiteHosts: [`www.${bare}`, bare] };
}

export function readBuildSettings(env: Record<string, string | undefined>): BuildSettings {
  const get = (name: string): string => env[name] ?? defaultSettingsEnv[name];
  const testing = parseFlag('QUIBRELLE_TESTING', get('QUIBRELLE_TESTING'));
  return {
    version: matching('QUIBRELLE_VERSION', get('QUIBRELLE_VERSION'), /^\d+\.\d+\.\d+$/, 'a version such as 1.2.3'),
    identifier: matching(
      'QUIBRELLE_IDENTIFIER',
      get('QUIBRELLE_IDENTIFIER'),
      /^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$/,
      'a reverse domain name',
    ),
    vendorBaseUrl: parseBaseUrl('QUIBRELLE_VENDOR_BASE_URL', get('QUIBRELLE_VENDOR_BASE_URL'), testing),
    ...website(get('QUIBRELLE_WEBSITE_URL')),
    deepseekApiOrigin: parseOrigin('QUIBRELLE_DEEPSEEK_API_ORIGIN', get('QUIBRELLE_DEEPSEEK_API_ORIGIN'), testing),
    deepseekPlatformOrigin: parseOrigin(
      'QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN',
      get('QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN'),
      testing,
    ),
    deepseekChatOrigin: parseOrigin('QUIBRELLE_DEEPSEEK_CHAT_ORIGIN', get('QUIBRELLE_DEEPSEEK_CHAT_ORIGIN'), testing),
    platformName: matching('QUIBRELLE_PLATFORM_NAME', get('QUIBRELLE_PLATFORM_NAME'), /^[a-z0-9_-]+$/, 'a lower-case word'),
    testing,
  };
}
