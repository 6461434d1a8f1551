// The configuration export file: the user's stations, settings and local review records as a plain
// document (schema 1) whose compact JSON text is encrypted with a six-character key into the export
// file (schema 2). The same file text is what the QR frames carry. The format is shared with the
// mobile app, so every detail here (key order, key rules, iterations, text layout) is fixed.
//
// Nothing here keeps the key or the plaintext beyond the call, and nothing is logged.
import type { AppDataImport, AppSettings, LocalStationReviewRecord, Station } from '../../shared/records';

export const CONFIG_APP_NAME = 'Quibrelle';
export const PLAIN_SCHEMA_VERSION = 1;
export const EXPORT_SCHEMA_VERSION = 2;
export const PBKDF2_ITERATIONS = 250_000;
export const SALT_BYTES = 16;
export const NONCE_BYTES = 12;

export const PLAIN_WARNING = '该文件包含站点地址、账号、密码、Cookie、API Key 等敏感信息，请务必安全保存，勿随意分享。';
export const EXPORT_WARNING =
  '该文件内容已使用 6 位英文数字混合密钥加密，密钥会统一按大写处理；文件包含站点地址、账号、密码、Cookie、API Key 和本机评价记录等敏感信息。';

export const KEY_FORMAT_ERROR = '请输入 6 位英文数字密钥。';
export const KEY_MIX_ERROR = '密钥需同时包含英文和数字。';
export const NOT_JSON_ERROR = '导入文件不是有效的加密配置 JSON。';
export const NOT_OBJECT_ERROR = '导入文件格式不正确。';
export const UNSUPPORTED_ERROR = '导入文件不是受支持的加密配置文件。';
export const MISSING_CIPHER_ERROR = '导入文件缺少加密信息。';
export const DECRYPT_ERROR = '解密失败，请确认输入的 key 是否正确。';
export const PLAIN_NOT_JSON_ERROR = '导入文件不是有效的 JSON。';
export const MISSING_SETTINGS_ERROR = '导入文件缺少 settings。';
export const MISSING_STATIONS_ERROR = '导入文件缺少 stations。';

export interface ConfigExportInput {
  settings: AppSettings;
  stations: Station[];
  localStationReviews: LocalStationReviewRecord[];
}

export interface ConfigExportDocument extends ConfigExportInput {
  schemaVersion: typeof PLAIN_SCHEMA_VERSION;
  app: typeof CONFIG_APP_NAME;
  exportedAt: string;
  warning: string;
}

export interface ConfigExportFile {
  schemaVersion: typeof EXPORT_SCHEMA_VERSION;
  app: typeof CONFIG_APP_NAME;
  exportedAt: string;
  warning: string;
  salt: string;
  iv: string;
  ciphertext: string;
}

// Fixed salt, nonce and clock for tests; an export always draws fresh random bytes and reads the clock.
export interface EncryptOptions {
  salt?: Uint8Array<ArrayBuffer>;
  iv?: Uint8Array<ArrayBuffer>;
  now?: () => Date;
}

// Failures carry the user-facing text as an Error's message.
function failWith(message: string): never {
  throw new Error(message);
}

export function normalizeTransferKey(text: string): string {
  const key = text.trim().toUpperCase();
  if (!/^[A-Z0-9]{6}$/.test(key)) failWith(KEY_FORMAT_ERROR);
  if (!/[A-Z]/.test(key) || !/[0-9]/.test(key)) failWith(KEY_MIX_ERROR);
  return key;
}

// What typing in a key field leaves: upper case, letters and digits only, at most six of them.
export function keyInputValue(typed: string): string {
  return typed.toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 6);
}

export async function deriveTransferKey(normalizedKey: string, salt: Uint8Array<ArrayBuffer>): Promise<CryptoKey> {
  const password = await crypto.subtle.importKey('raw', new TextEncoder().encode(normalizedKey), 'PBKDF2', false, ['deriveKey']);
  return crypto.subtle.deriveKey(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PBKDF2_ITERATIONS },
    password,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

// ISO-8601 UTC with milliseconds: YYYY-MM-DDTHH:mm:ss.sssZ.
function timestamp(now: () => Date): string {
  return now().toISOString();
}

export function buildConfigExportDocument(input: ConfigExportInput, now: () => Date = () => new Date()): ConfigExportDocument {
  return {
    schemaVersion: PLAIN_SCHEMA_VERSION,
    app: CONFIG_APP_NAME,
    exportedAt: timestamp(now),
    warning: PLAIN_WARNING,
    settings: input.settings,
    stations: input.stations,
    localStationReviews: input.localStationReviews,
  };
}

export function encodeBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

// White space inside the text is ignored; anything else outside the alphabet throws.
export function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  const binary = atob(text.replace(/\s+/g, ''));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function randomBytes(length: number): Uint8Array<ArrayBuffer> {
  return crypto.getRandomValues(new Uint8Array(length));
}

export async function encryptConfigExport(plaintext: string, keyText: string, options: EncryptOptions = {}): Promise<string> {
  const key = normalizeTransferKey(keyText);
  const salt = options.salt ?? randomBytes(SALT_BYTES);
  const iv = options.iv ?? randomBytes(NONCE_BYTES);
  const aesKey = await deriveTransferKey(key, salt);
  const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, aesKey, new TextEncoder().encode(plaintext));
  const file: ConfigExportFile = {
    schemaVersion: EXPORT_SCHEMA_VERSION,
    app: CONFIG_APP_NAME,
    exportedAt: timestamp(options.now ?? (() => new Date())),
    warning: EXPORT_WARNING,
    salt: encodeBase64(salt),
    iv: encodeBase64(iv),
    ciphertext: encodeBase64(new Uint8Array(sealed)),
  };
  return `${JSON.stringify(file, null, 2)}\n`;
}

// The whole export file text for this configuration and key: the document is built and encrypted
// in one go. Used by the file export and by the QR frames alike.
export async function buildConfigExportText(input: ConfigExportInput, keyText: string, options: EncryptOptions = {}): Promise<string> {
  const plaintext = JSON.stringify(buildConfigExportDocument(input, options.now));
  return encryptConfigExport(plaintext, keyText, options);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export async function decryptConfigExport(fileText: string, keyText: string): Promise<string> {
  const key = normalizeTransferKey(keyText);
  let file: unknown;
  try {
    file = JSON.parse(fileText);
  } catch {
    failWith(NOT_JSON_ERROR);
  }
  // Arrays are objects to JSON too; only null and the scalars are refused here, as the format says.
  if (typeof file !== 'object' || file === null) failWith(NOT_OBJECT_ERROR);
  const fields = file as Record<string, unknown>;
  if (fields.app !== CONFIG_APP_NAME || fields.schemaVersion !== EXPORT_SCHEMA_VERSION) failWith(UNSUPPORTED_ERROR);
  const { salt, iv, ciphertext } = fields;
  if (typeof salt !== 'string' || typeof iv !== 'string' || typeof ciphertext !== 'string') failWith(MISSING_CIPHER_ERROR);
  let plain: ArrayBuffer;
  try {
    const aesKey = await deriveTransferKey(key, decodeBase64(salt));
    plain = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: decodeBase64(iv) }, aesKey, decodeBase64(ciphertext));
  } catch {
    failWith(DECRYPT_ERROR);
  }
  return new TextDecoder().decode(plain);
}

export function parseConfigImport(plaintext: string): AppDataImport {
  let document: unknown;
  try {
    document = JSON.parse(plaintext);
  } catch {
    failWith(PLAIN_NOT_JSON_ERROR);
  }
  if (typeof document !== 'object' || document === null) failWith(NOT_OBJECT_ERROR);
  const fields = document as Record<string, unknown>;
  if (!isObject(fields.settings)) failWith(MISSING_SETTINGS_ERROR);
  if (!Array.isArray(fields.stations)) failWith(MISSING_STATIONS_ERROR);
  // The records' own fields are checked and cleaned by the core's import.
  return {
    settings: fields.settings as unknown as AppSettings,
    stations: fields.stations as Station[],
    localStationReviews: Array.isArray(fields.localStationReviews) ? (fields.localStationReviews as LocalStationReviewRecord[]) : [],
  };
}

// Eight upper-case hexadecimal digits from the machine identifier, or "" when it is empty.
export async function machineFingerprint(machineId: string): Promise<string> {
  const id = machineId.trim();
  if (!id) return '';
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(id)));
  return Array.from(digest.subarray(0, 4), (byte) => byte.toString(16).padStart(2, '0'))
    .join('')
    .toUpperCase();
}

// "quibrelle-config-YYYY-MM-DD.json" with the UTC date.
export function exportFileName(now: Date): string {
  return `quibrelle-config-${now.toISOString().slice(0, 10)}.json`;
}
