import { createDecipheriv, pbkdf2Sync } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import {
  DECRYPT_ERROR,
  EXPORT_WARNING,
  KEY_FORMAT_ERROR,
  KEY_MIX_ERROR,
  MISSING_CIPHER_ERROR,
  MISSING_SETTINGS_ERROR,
  MISSING_STATIONS_ERROR,
  NOT_JSON_ERROR,
  NOT_OBJECT_ERROR,
  PLAIN_NOT_JSON_ERROR,
  PLAIN_WARNING,
  UNSUPPORTED_ERROR,
  buildConfigExportDocument,
  buildConfigExportText,
  decodeBase64,
  decryptConfigExport,
  encodeBase64,
  encryptConfigExport,
  exportFileName,
  keyInputValue,
  machineFingerprint,
  normalizeTransferKey,
  parseConfigImport,
  type ConfigExportInput,
} from './configTransfer';
import { station } from '../../test/fixtures';
import { defaultSettings } from '../../shared/records';

const KEY = 'AB12CD';
const fixedSalt = () => Uint8Array.from({ length: 16 }, (_, i) => i + 1);
const fixedIv = () => Uint8Array.from({ length: 12 }, (_, i) => 0xa0 + i);
const fixed = { salt: fixedSalt(), iv: fixedIv(), now: () => new Date(Date.UTC(2026, 2, 4, 23, 5, 9, 7)) };

const config: ConfigExportInput = {
  settings: { ...defaultSettings, opacity: 0.5 },
  stations: [
    station({ id: 'a', name: '中文站点', cookie: 'session=密', loginPassword: 'p|w"d' }),
    station({ id: 'b', stationType: 'deepseek', baseUrl: 'https://api.deepseek.com' }),
  ],
  localStationReviews: [
    { stationId: 'a', stationName: '中文站点', baseUrl: 'https://a.example.com', stationType: 'newapi', rating: 5, content: '很好用的站点', submittedAt: 1_700_000_100 },
  ],
};

// The file as the format writes it, with the fields to change; `undefined` removes a field.
async function exportedFile(changes: Record<string, unknown> = {}) {
  const file = JSON.parse(await buildConfigExportText(config, KEY, fixed));
  for (const [name, value] of Object.entries(changes)) {
    if (value === undefined) delete file[name];
    else file[name] = value;
  }
  return JSON.stringify(file, null, 2);
}

async function failure(run: Promise<unknown> | (() => unknown)) {
  try {
    await (typeof run === 'function' ? run() : run);
  } catch (error) {
    return (error as Error).message;
  }
  return 'no failure';
}

describe('the six-character key', () => {
  it.each([
    ['ab12cd', 'AB12CD'],
    ['  Ab12cD\t', 'AB12CD'],
    ['1ZZZZZ', '1ZZZZZ'],
    ['A00000', 'A00000'],
    ['ABCDEF', KEY_MIX_ERROR],
    ['123456', KEY_MIX_ERROR],
    ['AB12', KEY_FORMAT_ERROR],
    ['AB12CD7', KEY_FORMAT_ERROR],
    ['AB 12C', KEY_FORMAT_ERROR],
    ['AB-12C', KEY_FORMAT_ERROR],
    ['ÄB12CD', KEY_FORMAT_ERROR],
    ['ＡB12CD', KEY_FORMAT_ERROR],
    ['', KEY_FORMAT_ERROR],
  ])('%j gives %j', async (typed, expected) => {
    const outcome = await failure(() => normalizeTransferKey(typed));
    expect(outcome === 'no failure' ? normalizeTransferKey(typed) : outcome).toBe(expected);
  });

  it.each([
    ['ab-12 cd', 'AB12CD'],
    ['ab12cd99', 'AB12CD'],
    ['ä中b1', 'B1'],
    ['', ''],
  ])('typing %j leaves %j in the field', (typed, expected) => {
    expect(keyInputValue(typed)).toBe(expected);
  });
});

describe('the export file', () => {
  it('is written exactly: key order, two-space indent, final line feed, fixed salt, nonce and time', async () => {
    const text = await buildConfigExportText(config, 'ab12cd', fixed);
    const file = JSON.parse(text);
    expect(text).toBe(
      '{\n' +
        '  "schemaVersion": 2,\n' +
        '  "app": "Quibrelle",\n' +
        '  "exportedAt": "2026-03-04T23:05:09.007Z",\n' +
        `  "warning": "${EXPORT_WARNING}",\n` +
        '  "salt": "AQIDBAUGBwgJCgsMDQ4PEA==",\n' +
        '  "iv": "oKGio6Slpqeoqaqr",\n' +
        `  "ciphertext": "${file.ciphertext}"\n` +
        '}\n',
    );
    // The ciphertext checked with another implementation of the same parameters.
    const sealed = Buffer.from(file.ciphertext, 'base64');
    const key = pbkdf2Sync('AB12CD', Buffer.from(fixedSalt()), 250_000, 32, 'sha256');
    const decipher = createDecipheriv('aes-256-gcm', key, Buffer.from(fixedIv()));
    decipher.setAuthTag(sealed.subarray(sealed.length - 16));
    const plain = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]).toString('utf8');
    expect(plain).toBe(
      '{"schemaVersion":1,"app":"Quibrelle","exportedAt":"2026-03-04T23:05:09.007Z",' +
        `"warning":"${PLAIN_WARNING}",` +
        `"settings":${JSON.stringify(config.settings)},"stations":${JSON.stringify(config.stations)},` +
        `"localStationReviews":${JSON.stringify(config.localStationReviews)}}`,
    );
    expect(plain).toContain('"name":"中文站点"');
    expect(sealed.length).toBe(Buffer.byteLength(plain, 'utf8') + 16);
  });

  it('keeps the fields of the records as the page holds them, leaving out what the core left out', () => {
    const { lowBalanceThreshold: _dropped, ...partial } = station({ id: 'x' });
    const document = buildConfigExportDocument({ ...config, stations: [partial as never] }, fixed.now);
    expect(Object.keys(document)).toEqual(['schemaVersion', 'app', 'exportedAt', 'warning', 'settings', 'stations', 'localStationReviews']);
    expect(JSON.stringify(document.stations[0])).not.toContain('lowBalanceThreshold');
  });

  it('draws a fresh salt and nonce for every export', async () => {
    const plaintext = JSON.stringify(buildConfigExportDocument(config));
    const [one, two] = await Promise.all([encryptConfigExport(plaintext, KEY), encryptConfigExport(plaintext, KEY)]).then((texts) =>
      texts.map((text) => JSON.parse(text)),
    );
    expect(one.salt).not.toBe(two.salt);
    expect(one.iv).not.toBe(two.iv);
    expect(one.ciphertext).not.toBe(two.ciphertext);
    expect(one.salt).toHaveLength(24);
    expect(one.iv).toHaveLength(16);
    expect(one.exportedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it.each([
    ['2026-03-05T07:00:00+08:00', 'quibrelle-config-2026-03-04.json'],
    ['2026-03-05T08:00:00+08:00', 'quibrelle-config-2026-03-05.json'],
  ])('is offered as a file name with the UTC date (%s)', (moment, name) => {
    expect(exportFileName(new Date(moment))).toBe(name);
  });
});

describe('reading an export file', () => {
  it('gives back the same configuration, also with the key typed in lower case', async () => {
    const text = await buildConfigExportText(config, KEY);
    expect(parseConfigImport(await decryptConfigExport(text, ' ab12cd '))).toEqual(config);
  });

  it.each([
    ['a wrong key', async () => [await exportedFile(), 'AB12CE']],
    ['a changed ciphertext', async () => [await exportedFile({ ciphertext: flipFirst((await parsed()).ciphertext) }), KEY]],
    ['a cut ciphertext', async () => [await exportedFile({ ciphertext: (await parsed()).ciphertext.slice(0, -8) }), KEY]],
    ['a changed nonce', async () => [await exportedFile({ iv: encodeBase64(new Uint8Array(12)) }), KEY]],
    ['a changed salt', async () => [await exportedFile({ salt: encodeBase64(new Uint8Array(16)) }), KEY]],
    ['an empty nonce', async () => [await exportedFile({ iv: '' }), KEY]],
    ['ciphertext that is not Base64', async () => [await exportedFile({ ciphertext: '###' }), KEY]],
  ])('refuses %s with the decryption message', async (_case, make) => {
    const [text, key] = await make();
    expect(await failure(decryptConfigExport(text, key))).toBe(DECRYPT_ERROR);
  });

  it('ignores white space inside the Base64 fields', async () => {
    const { ciphertext } = await parsed();
    const spaced = await exportedFile({ ciphertext: `${ciphertext.slice(0, 10)}\n  ${ciphertext.slice(10)}` });
    expect(parseConfigImport(await decryptConfigExport(spaced, KEY))).toEqual(config);
  });

  it.each([
    ['a file cut in the middle', async () => (await exportedFile()).slice(0, 200), NOT_JSON_ERROR],
    ['text that is not JSON', async () => 'hello', NOT_JSON_ERROR],
    ['null', async () => 'null', NOT_OBJECT_ERROR],
    ['a number', async () => '42', NOT_OBJECT_ERROR],
    ['a string', async () => '"text"', NOT_OBJECT_ERROR],
    ['schema version 1', async () => exportedFile({ schemaVersion: 1 }), UNSUPPORTED_ERROR],
    ['schema version "2" as text', async () => exportedFile({ schemaVersion: '2' }), UNSUPPORTED_ERROR],
    ['schema version 3', async () => exportedFile({ schemaVersion: 3 }), UNSUPPORTED_ERROR],
    ['no schema version', async () => exportedFile({ schemaVersion: undefined }), UNSUPPORTED_ERROR],
    ['another app', async () => exportedFile({ app: 'Other' }), UNSUPPORTED_ERROR],
    ['no app', async () => exportedFile({ app: undefined }), UNSUPPORTED_ERROR],
    ['a plain document', async () => JSON.stringify(buildConfigExportDocument(config)), UNSUPPORTED_ERROR],
    ['no iv', async () => exportedFile({ iv: undefined }), MISSING_CIPHER_ERROR],
    ['no salt', async () => exportedFile({ salt: undefined }), MISSING_CIPHER_ERROR],
    ['a ciphertext that is a list', async () => exportedFile({ ciphertext: [1, 2] }), MISSING_CIPHER_ERROR],
  ])('refuses %s', async (_case, make, message) => {
    expect(await failure(decryptConfigExport(await make(), KEY))).toBe(message);
  });

  it('checks the key before the file', async () => {
    expect(await failure(decryptConfigExport('null', 'ABCDEF'))).toBe(KEY_MIX_ERROR);
  });

  it('decodes the plaintext leniently: invalid UTF-8 becomes U+FFFD', async () => {
    // A file sealed elsewhere around bytes that are not UTF-8 still opens; the plain check decides.
    const bytes = new Uint8Array([0x7b, 0xff, 0x7d]);
    const salt = fixedSalt();
    const iv = fixedIv();
    const password = await crypto.subtle.importKey('raw', new TextEncoder().encode(KEY), 'PBKDF2', false, ['deriveKey']);
    const aes = await crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 250_000 }, password, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
    const sealed = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, aes, bytes));
    const text = await exportedFile({ salt: encodeBase64(salt), iv: encodeBase64(iv), ciphertext: encodeBase64(sealed) });
    expect(await decryptConfigExport(text, KEY)).toBe('{\uFFFD}');
  });
});

describe('the plain document', () => {
  it.each([
    ['text that is not JSON', '{"settings":', PLAIN_NOT_JSON_ERROR],
    ['null', 'null', NOT_OBJECT_ERROR],
    ['no settings', '{"stations":[]}', MISSING_SETTINGS_ERROR],
    ['settings that are a list', '{"settings":[],"stations":[]}', MISSING_SETTINGS_ERROR],
    ['settings that are null', '{"settings":null,"stations":[]}', MISSING_SETTINGS_ERROR],
    ['no stations', '{"settings":{}}', MISSING_STATIONS_ERROR],
    ['stations that are an object', '{"settings":{},"stations":{}}', MISSING_STATIONS_ERROR],
  ])('refuses %s', async (_case, text, message) => {
    expect(await failure(() => parseConfigImport(text))).toBe(message);
  });

  it.each([
    ['missing', '{"settings":{"a":1},"stations":[{"id":"x"}]}'],
    ['not a list', '{"settings":{"a":1},"stations":[{"id":"x"}],"localStationReviews":"none"}'],
  ])('takes reviews that are %s as an empty list and ignores its own header', (_case, text) => {
    expect(parseConfigImport(text)).toEqual({ settings: { a: 1 }, stations: [{ id: 'x' }], localStationReviews: [] });
  });
});

describe('Base64 and the machine fingerprint', () => {
  it('writes standard Base64 with fill and reads it back', () => {
    const bytes = Uint8Array.from({ length: 256 }, (_, i) => 255 - i);
    const text = encodeBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(decodeBase64(text)).toEqual(bytes);
    expect(encodeBase64(new Uint8Array([0xfb, 0xff]))).toBe('+/8=');
  });

  it.each([
    ['4C4C4544-0042-3510-8052-B4C04F4E3832', '4DBF14A5'],
    [' 4C4C4544-0042-3510-8052-B4C04F4E3832\n', '4DBF14A5'],
    ['   ', ''],
    ['', ''],
  ])('of %j is %j', async (id, expected) => {
    expect(await machineFingerprint(id)).toBe(expected);
  });
});

async function parsed() {
  return JSON.parse(await exportedFile());
}

function flipFirst(base64: string) {
  const bytes = decodeBase64(base64);
  bytes[0] ^= 1;
  return encodeBase64(bytes);
}
