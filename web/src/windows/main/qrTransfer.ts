// QR transfer frames: the configuration export text cut into 800-character chunks, each carried by
// one line "QB1|session|index|total|dataLen|digest|chunk", so that a camera reader can collect the
// frames in any order, notice a new export, and check the joined text before decrypting it.
// Lengths and cuts count UTF-16 code units; every character of an export lies in the Basic
// Multilingual Plane, so no character is ever split between two chunks.

export const QR_FRAME_PREFIX = 'QB1';
export const QR_CHUNK_SIZE = 800;
const SESSION_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

export interface QrExportPlan {
  sessionId: string;
  total: number;
  dataLen: number;
  digest: string;
  frames: string[];
}

export interface QrTransferFrame {
  sessionId: string;
  index: number;
  total: number;
  dataLen: number;
  digest: string;
  chunk: string;
}

export function createQrSessionId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return Array.from(bytes, (byte) => SESSION_ALPHABET[byte % 32]).join('');
}

// The first 16 bytes of the SHA-256 digest of the text's UTF-8 bytes, as lower-case hex.
export async function digestTransferText(text: string): Promise<string> {
  const hash = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  return Array.from(hash.subarray(0, 16), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export async function buildQrExportPlan(payload: string): Promise<QrExportPlan> {
  const sessionId = createQrSessionId();
  const digest = await digestTransferText(payload);
  const dataLen = payload.length;
  const total = Math.max(1, Math.ceil(dataLen / QR_CHUNK_SIZE));
  const frames = Array.from({ length: total }, (_, index) =>
    [
      QR_FRAME_PREFIX,
      sessionId,
      index,
      total,
      dataLen,
      digest,
      payload.slice(index * QR_CHUNK_SIZE, index * QR_CHUNK_SIZE + QR_CHUNK_SIZE),
    ].join('|'),
  );
  return { sessionId, total, dataLen, digest, frames };
}

// A decimal whole number (a sign allowed, so that a negative index is read and then refused).
function wholeNumber(text: string): number | null {
  if (!/^[+-]?\d+$/.test(text)) return null;
  const value = Number(text);
  return Number.isSafeInteger(value) ? value : null;
}

// One decoded QR text as a frame, or null when it is not a valid frame. The chunk is everything
// after the sixth separator, so a chunk may itself hold "|".
export function parseQrTransferFrame(text: string): QrTransferFrame | null {
  if (!text || !text.startsWith(`${QR_FRAME_PREFIX}|`)) return null;
  const parts = text.split('|');
  if (parts.length < 7 || parts[0] !== QR_FRAME_PREFIX) return null;
  const [, sessionId, indexText, totalText, dataLenText, digest] = parts;
  const index = wholeNumber(indexText);
  const total = wholeNumber(totalText);
  const dataLen = wholeNumber(dataLenText);
  if (index === null || total === null || dataLen === null) return null;
  if (index < 0 || total <= 0 || index >= total || !sessionId || !digest) return null;
  return { sessionId, index, total, dataLen, digest, chunk: parts.slice(6).join('|') };
}

// The reader's collection of one session's chunks.
export class QrFrameAssembler {
  private sessionId: string | null = null;
  private total = 0;
  private dataLen = 0;
  private digest = '';
  private chunks = new Map<number, string>();

  reset() {
    this.sessionId = null;
    this.total = 0;
    this.dataLen = 0;
    this.digest = '';
    this.chunks = new Map();
  }

  // A frame of another session starts over with that session; a second copy of a held index is
  // refused (the first copy stays). Later frames' total, length and digest are not compared.
  ingest(frame: QrTransferFrame): { accepted: boolean; isNewSession: boolean } {
    if (this.sessionId === null || frame.sessionId !== this.sessionId) {
      const isNewSession = this.sessionId !== null;
      this.sessionId = frame.sessionId;
      this.total = frame.total;
      this.dataLen = frame.dataLen;
      this.digest = frame.digest;
      this.chunks = new Map([[frame.index, frame.chunk]]);
      return { accepted: true, isNewSession };
    }
    if (this.chunks.has(frame.index)) return { accepted: false, isNewSession: false };
    this.chunks.set(frame.index, frame.chunk);
    return { accepted: true, isNewSession: false };
  }

  sessionInfo() {
    return { sessionId: this.sessionId, total: this.total, received: this.chunks.size, digest: this.digest };
  }

  isComplete() {
    return this.sessionId !== null && this.total > 0 && this.chunks.size === this.total;
  }

  // The joined payload, checked against the held length and digest.
  async assemble(): Promise<string> {
    if (!this.isComplete()) throw new Error('分片尚未收齐，无法合并。');
    const parts: string[] = [];
    for (let index = 0; index < this.total; index += 1) {
      const chunk = this.chunks.get(index);
      if (chunk === undefined) throw new Error(`第 ${index + 1} 个分片缺失。`);
      parts.push(chunk);
    }
    const joined = parts.join('');
    if (joined.length !== this.dataLen) {
      throw new Error(`分片长度异常：期望 ${this.dataLen} 字符，实际 ${joined.length}。`);
    }
    if ((await digestTransferText(joined)) !== this.digest) {
      throw new Error('数据完整性校验失败，请重新扫描整段二维码。');
    }
    return joined;
  }
}
