// Which platform the page runs on, and the classes the shared style sheet keys on. Worked out once
// per page and cached.
import { buildConfig } from './buildConfig';

export type PlatformName = 'windows' | 'macos' | 'linux' | 'android' | 'ios' | 'unknown';

let platformName: PlatformName | undefined;
let platformClass: 'android' | 'desktop' | undefined;

function fromShellName(name: string): PlatformName | undefined {
  const value = name.trim().toLowerCase();
  if (value === 'win32' || value === 'windows') return 'windows';
  if (value === 'darwin' || value === 'macos') return 'macos';
  if (value === 'linux' || value === 'android' || value === 'ios') return value;
  return undefined;
}

function fromHint(hint: string): PlatformName | undefined {
  const value = hint.toLowerCase();
  if (value.includes('windows')) return 'windows';
  if (value.includes('mac')) return 'macos';
  if (value.includes('linux')) return 'linux';
  if (value.includes('android')) return 'android';
  return undefined;
}

function fromUserAgent(agent: string): PlatformName {
  const value = agent.toLowerCase();
  if (value.includes('android')) return 'android';
  if (value.includes('iphone') || value.includes('ipad') || value.includes('ios')) return 'ios';
  if (value.includes('windows')) return 'windows';
  if (value.includes('mac os x') || value.includes('macintosh')) return 'macos';
  if (value.includes('linux')) return 'linux';
  return 'unknown';
}

export function getPlatformName(): PlatformName {
  if (platformName) return platformName;
  const nav = typeof navigator === 'undefined' ? undefined : navigator;
  const hint = (nav as { userAgentData?: { platform?: string } } | undefined)?.userAgentData?.platform ?? nav?.platform ?? '';
  platformName = fromShellName(buildConfig.platformName) ?? fromHint(hint) ?? fromUserAgent(nav?.userAgent ?? '');
  return platformName;
}

// Adds platform-android or platform-desktop to <html> the first time; gives the answer.
export function applyPlatformClass(): 'android' | 'desktop' {
  if (platformClass) return platformClass;
  platformClass = getPlatformName() === 'android' ? 'android' : 'desktop';
  document.documentElement.classList.add(`platform-${platformClass}`);
  return platformClass;
}

export function isAndroid(): boolean {
  return applyPlatformClass() === 'android';
}

// Windows web views report reduced motion too eagerly; there the pages keep their motion.
export function applyMotionPreference() {
  if (typeof navigator !== 'undefined' && navigator.userAgent.toLowerCase().includes('windows')) {
    document.documentElement.classList.add('force-motion');
  }
}
