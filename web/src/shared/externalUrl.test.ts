import { describe, expect, it } from 'vitest';
import { checkExternalUrl } from './externalUrl';

describe('checkExternalUrl', () => {
  const site = { allowedHosts: ['www.example.com', 'example.com'] };
  it.each([
    ['  ', {}, '链接为空。'],
    ['not a link', {}, '链接格式无效。'],
    ['https://me:pw@example.com', {}, '链接中不允许包含账号或密码。'],
    ['http://example.com', {}, '仅允许打开 HTTPS 链接；本机回环地址可例外使用 HTTP。'],
    ['http://127.0.0.1:8080', {}, '仅允许打开 HTTPS 链接；本机回环地址可例外使用 HTTP。'],
    ['https://evil.example.net', site, '当前仅允许打开以下域名：www.example.com、example.com'],
  ])('refuses %j', (url, options, message) => {
    expect(() => checkExternalUrl(url, options)).toThrow(message);
  });

  it.each([
    ['https://WWW.example.com/a#frag', site, 'https://www.example.com/a'],
    ['http://localhost:5173/x', { allowHttpLoopback: true }, 'http://localhost:5173/x'],
    ['http://[::1]:3000/', { allowHttpLoopback: true }, 'http://[::1]:3000/'],
    ['https://anywhere.example/', {}, 'https://anywhere.example/'],
  ])('accepts %j', (url, options, opened) => {
    expect(checkExternalUrl(url, options)).toBe(opened);
  });
});
