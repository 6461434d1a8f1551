import { describe, expect, it } from 'vitest';
import { buildConfig } from './buildConfig';
import { defaultSettingsEnv, readBuildSettings } from '../../build-settings';

describe('buildConfig', () => {
  it('holds the settings the build was run with', () => {
    expect(buildConfig).toEqual(readBuildSettings(process.env));
    expect(Object.isFrozen(buildConfig)).toBe(true);
  });
});

describe('readBuildSettings', () => {
  it('falls back to the same defaults as the CMake cache', () => {
    expect(readBuildSettings({})).toEqual({
      version: '0.3.24',
      identifier: 'com.quibrelle.desktop',
      vendorBaseUrl: 'https://vendor.quibrelle.invalid',
      websiteUrl: 'https://www.quibrelle.invalid/',
      websiteHosts: ['www.quibrelle.invalid', 'quibrelle.invalid'],
      deepseekApiOrigin: 'https://api.deepseek.com',
      deepseekPlatformOrigin: 'https://platform.deepseek.com',
      deepseekChatOrigin: 'https://chat.deepseek.com',
      platformName: 'linux',
      testing: false,
    });
  });

  it.each([
    ['ON', true],
    ['1', true],
    ['true', true],
    ['OFF', false],
    ['0', false],
    ['', false],
  ])('reads QUIBRELLE_TESTING=%j as %s', (raw, expected) => {
    expect(readBuildSettings({ QUIBRELLE_TESTING: raw }).testing).toBe(expected);
  });

  it('keeps a vendor path but drops its trailing slash', () => {
    expect(readBuildSettings({ QUIBRELLE_VENDOR_BASE_URL: 'https://vendor.example/api/' }).vendorBaseUrl).toBe(
      'https://vendor.example/api',
    );
  });

  it('allows plain http on 127.0.0.1 in a test build only', () => {
    const env = {
      QUIBRELLE_DEEPSEEK_API_ORIGIN: 'http://127.0.0.1:41234',
      QUIBRELLE_VENDOR_BASE_URL: 'http://127.0.0.1:41235/',
    };
    const settings = readBuildSettings({ ...env, QUIBRELLE_TESTING: 'ON' });
    expect(settings.deepseekApiOrigin).toBe('http://127.0.0.1:41234');
    expect(settings.vendorBaseUrl).toBe('http://127.0.0.1:41235');
    expect(() => readBuildSettings({ ...env, QUIBRELLE_TESTING: 'OFF' })).toThrow(/https/);
  });

  it.each([
    ['QUIBRELLE_DEEPSEEK_API_ORIGIN', 'http://api.deepseek.com'],
    ['QUIBRELLE_DEEPSEEK_API_ORIGIN', 'https://api.deepseek.com/'],
    ['QUIBRELLE_DEEPSEEK_PLATFORM_ORIGIN', 'https://platform.deepseek.com/v1'],
    ['QUIBRELLE_DEEPSEEK_CHAT_ORIGIN', 'https://user:pw@chat.deepseek.com'],
    ['QUIBRELLE_DEEPSEEK_CHAT_ORIGIN', 'chat.deepseek.com'],
    ['QUIBRELLE_VENDOR_BASE_URL', 'ftp://vendor.example'],
    ['QUIBRELLE_VENDOR_BASE_URL', 'https://vendor.example/?x=1'],
    ['QUIBRELLE_VENDOR_BASE_URL', 'https://user@vendor.example'],
    ['QUIBRELLE_VERSION', ''],
    ['QUIBRELLE_VERSION', '0.3.24;QUIBRELLE_IDENTIFIER=com.quibrelle.desktop'],
    ['QUIBRELLE_IDENTIFIER', 'quibrelle'],
    ['QUIBRELLE_IDENTIFIER', 'com.quibrelle.desktop '],
    ['QUIBRELLE_PLATFORM_NAME', ''],
    ['QUIBRELLE_PLATFORM_NAME', 'linux mac'],
    ['QUIBRELLE_TESTING', 'maybe'],
    ['QUIBRELLE_WEBSITE_URL', 'http://www.quibrelle.invalid'],
  ])('refuses %s=%j, naming the setting', (name, value) => {
    expect(() => readBuildSettings({ ...defaultSettingsEnv, [name]: value })).toThrow(name);
  });

  it('refuses http on other loopback names even in a test build', () => {
    expect(() =>
      readBuildSettings({ QUIBRELLE_TESTING: 'ON', QUIBRELLE_DEEPSEEK_CHAT_ORIGIN: 'http://localhost:8080' }),
    ).toThrow('QUIBRELLE_DEEPSEEK_CHAT_ORIGIN');
  });
});
