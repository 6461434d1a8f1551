// Opening a link in the system browser, after the pages' own checks of the address.
import { command } from './bridge';

export interface OpenExternalUrlOptions {
  allowHttpLoopback?: boolean;
  allowedHosts?: readonly string[];
}

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]', '::1']);

// The checked address without its fragment; throws the message of the first check that fails.
export function checkExternalUrl(text: string, options: OpenExternalUrlOptions = {}): string {
  const trimmed = (text ?? '').trim();
  if (!trimmed) throw new Error('链接为空。');
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    throw new Error('链接格式无效。');
  }
  if (url.username || url.password) throw new Error('链接中不允许包含账号或密码。');
  const loopbackHttp = url.protocol === 'http:' && LOOPBACK_HOSTS.has(url.hostname) && options.allowHttpLoopback;
  if (url.protocol !== 'https:' && !loopbackHttp) throw new Error('仅允许打开 HTTPS 链接；本机回环地址可例外使用 HTTP。');
  const hosts = (options.allowedHosts ?? []).map((host) => host.trim().toLowerCase());
  if (hosts.length > 0 && !hosts.includes(url.hostname.toLowerCase())) {
    throw new Error(`当前仅允许打开以下域名：${(options.allowedHosts ?? []).join('、')}`);
  }
  url.hash = '';
  return url.href;
}

export async function openExternalUrl(text: string, options: OpenExternalUrlOptions = {}): Promise<void> {
  await command('plugin:opener|open_url', { url: checkExternalUrl(text, options) });
}
