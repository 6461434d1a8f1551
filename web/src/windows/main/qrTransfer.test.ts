import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  QrFrameAssembler,
  buildQrExportPlan,
  createQrSessionId,
  digestTransferText,
  parseQrTransferFrame,
  type QrTransferFrame,
} from './qrTransfer';

afterEach(() => vi.restoreAllMocks());

const WARNING = '该文件内容已使用 6 位英文数字混合密钥加密，密钥会统一按大写处理；文件包含站点地址、账号、密码、Cookie、API Key 和本机评价记录等敏感信息。';
const letters = (n: number, seed = 'abcdefghijklmnopqrstuvwxyz0123456789+/=') =>
  Array.from({ length: n }, (_, i) => seed[(i * 7) % seed.length]).join('');

describe('digestTransferText', () => {
  it.each([
    ['abc', 'ba7816bf8f01cfea414140de5dae2223'],
    ['中文|', 'f68389d22fd1937e6a164098423082a8'],
  ])('digests the UTF-8 bytes of %j to 16 bytes of lower-case hex', async (text, digest) => {
    expect(await digestTransferText(text)).toBe(digest);
  });
});

describe('createQrSessionId', () => {
  it('maps each random byte modulo 32 onto A-Z and 2-7', () => {
    vi.spyOn(crypto, 'getRandomValues').mockImplementation((array) => {
      (array as Uint8Array).set([0, 25, 26, 31, 32, 57, 63, 255]);
      return array;
    });
    expect(createQrSessionId()).toBe('AZ27AZ77');
  });

  it('never holds 0, 1, 8, 9 or lower-case letters', () => {
    for (let i = 0; i < 200; i += 1) expect(createQrSessionId()).toMatch(/^[A-Z2-7]{8}$/);
  });
});

describe('buildQrExportPlan', () => {
  it.each([
    { name: 'empty', payload: '', chunks: [0] },
    { name: 'one character', payload: 'x', chunks: [1] },
    { name: '799 characters', payload: letters(799), chunks: [799] },
    { name: 'exactly 800', payload: letters(800), chunks: [800] },
    { name: '801: a second frame of one character', payload: letters(801), chunks: [800, 1] },
    { name: '1600', payload: letters(1600), chunks: [800, 800] },
    { name: '1601', payload: letters(1601), chunks: [800, 800, 1] },
    { name: 'Chinese text counted by characters', payload: `{\n  "warning": "${WARNING}",\n  "x": "${letters(1500)}"\n}\n`, chunks: [800, 800, 8] },
    { name: 'chunks holding "|"', payload: '|'.repeat(801), chunks: [800, 1] },
  ])('$name', async ({ payload, chunks }) => {
    const plan = await buildQrExportPlan(payload);
    expect(plan.total).toBe(chunks.length);
    expect(plan.dataLen).toBe(payload.length);
    expect(plan.sessionId).toMatch(/^[A-Z2-7]{8}$/);
    expect(plan.digest).toBe(await digestTransferText(payload));
    expect(plan.frames).toHaveLength(chunks.length);
    const header = (index: number) => `QB1|${plan.sessionId}|${index}|${plan.total}|${payload.length}|${plan.digest}|`;
    plan.frames.forEach((frame, index) => {
      expect(frame.startsWith(header(index))).toBe(true);
      expect(frame.length - header(index).length).toBe(chunks[index]);
    });
    const parsed = plan.frames.map((frame) => parseQrTransferFrame(frame)!);
    expect(parsed.map((frame) => frame.chunk).join('')).toBe(payload);
    expect(new Set(parsed.map((frame) => frame.digest))).toEqual(new Set([plan.digest]));
  });

  it('gives every display its own session id', async () => {
    const [a, b] = await Promise.all([buildQrExportPlan('same'), buildQrExportPlan('same')]);
    expect(a.sessionId).not.toBe(b.sessionId);
    expect(a.frames[0].slice(13)).toBe(b.frames[0].slice(13));
  });
});

describe('parseQrTransferFrame', () => {
  const digest = '0123456789abcdef0123456789abcdef';
  it.each([
    ['a plain frame', `QB1|ABCD2345|0|2|1000|${digest}|hello`, { sessionId: 'ABCD2345', index: 0, total: 2, dataLen: 1000, digest, chunk: 'hello' }],
    ['a chunk holding "|"', `QB1|S|1|2|5|d|a|b||c|`, { sessionId: 'S', index: 1, total: 2, dataLen: 5, digest: 'd', chunk: 'a|b||c|' }],
    ['an empty chunk', `QB1|S|0|1|0|d|`, { sessionId: 'S', index: 0, total: 1, dataLen: 0, digest: 'd', chunk: '' }],
    ['a length that does not match (checked only when joining)', `QB1|S|0|1|-4|d|xy`, { sessionId: 'S', index: 0, total: 1, dataLen: -4, digest: 'd', chunk: 'xy' }],
  ])('reads %s', (_, text, frame) => {
    expect(parseQrTransferFrame(text)).toEqual(frame);
  });

  it.each([
    ['an empty text', ''],
    ['another prefix', 'QB2|S|0|1|1|d|x'],
    ['a lower-case prefix', 'qb1|S|0|1|1|d|x'],
    ['the prefix without its separator', 'QB1S|0|1|1|d|x'],
    ['six fields', 'QB1|S|0|1|1|d'],
    ['an index equal to the total', 'QB1|S|2|2|1|d|x'],
    ['an index above the total', 'QB1|S|3|2|1|d|x'],
    ['a negative index', 'QB1|S|-1|2|1|d|x'],
    ['a total of 0', 'QB1|S|0|0|1|d|x'],
    ['a fractional index', 'QB1|S|0.5|2|1|d|x'],
    ['an empty index', 'QB1|S||2|1|d|x'],
    ['a total that is not a number', 'QB1|S|0|two|1|d|x'],
    ['a data length that is not a number', 'QB1|S|0|1|1e3|d|x'],
    ['an empty session id', 'QB1||0|1|1|d|x'],
    ['an empty digest', 'QB1|S|0|1|1||x'],
  ])('ignores %s', (_, text) => {
    expect(parseQrTransferFrame(text)).toBeNull();
  });
});

describe('QrFrameAssembler', () => {
  const frame = (over: Partial<QrTransferFrame>): QrTransferFrame => ({
    sessionId: 'AAAAAAAA',
    index: 0,
    total: 2,
    dataLen: 6,
    digest: '',
    chunk: 'abc',
    ...over,
  });

  it('collects a plan in any order, ignoring repeats and a foreign session seen before it', async () => {
    const payload = `${WARNING}${letters(2000)}\n`;
    const plan = await buildQrExportPlan(payload);
    const other = await buildQrExportPlan('another export');
    const frames = [other.frames[0], plan.frames[2], plan.frames[0], plan.frames[2], plan.frames[1]].map((text) => parseQrTransferFrame(text)!);
    const assembler = new QrFrameAssembler();
    const results = frames.map((f) => assembler.ingest(f));
    expect(results).toEqual([
      { accepted: true, isNewSession: false },
      { accepted: true, isNewSession: true },
      { accepted: true, isNewSession: false },
      { accepted: false, isNewSession: false },
      { accepted: true, isNewSession: false },
    ]);
    expect(assembler.sessionInfo()).toEqual({ sessionId: plan.sessionId, total: 3, received: 3, digest: plan.digest });
    expect(assembler.isComplete()).toBe(true);
    expect(await assembler.assemble()).toBe(payload);
  });

  it('keeps the first copy of a frame', async () => {
    const digest = await digestTransferText('abcdef');
    const assembler = new QrFrameAssembler();
    assembler.ingest(frame({ digest, index: 1, chunk: 'def' }));
    expect(assembler.ingest(frame({ digest, index: 1, chunk: 'XYZ' })).accepted).toBe(false);
    assembler.ingest(frame({ digest, index: 0, chunk: 'abc' }));
    expect(await assembler.assemble()).toBe('abcdef');
  });

  it('drops what it held when another session starts', () => {
    const assembler = new QrFrameAssembler();
    assembler.ingest(frame({ index: 0 }));
    expect(assembler.ingest(frame({ sessionId: 'BBBBBBBB', index: 1, total: 3, dataLen: 9, digest: 'x' }))).toEqual({
      accepted: true,
      isNewSession: true,
    });
    expect(assembler.sessionInfo()).toEqual({ sessionId: 'BBBBBBBB', total: 3, received: 1, digest: 'x' });
    assembler.reset();
    expect(assembler.sessionInfo()).toEqual({ sessionId: null, total: 0, received: 0, digest: '' });
    expect(assembler.isComplete()).toBe(false);
  });

  // Each row feeds frames in order (the first frame sets total, length and digest) and then joins.
  it.each<{ name: string; frames: Partial<QrTransferFrame>[]; error: string }>([
    { name: 'nothing held', frames: [], error: '分片尚未收齐，无法合并。' },
    { name: 'one of two held', frames: [{ index: 1 }], error: '分片尚未收齐，无法合并。' },
    {
      name: 'an index beyond the first frame’s total',
      frames: [{ index: 0 }, { index: 2, total: 3 }],
      error: '第 2 个分片缺失。',
    },
    { name: 'a length other than announced', frames: [{ index: 0, dataLen: 7 }, { index: 1 }], error: '分片长度异常：期望 7 字符，实际 6。' },
    {
      name: 'a digest other than announced',
      frames: [{ index: 0, digest: '00000000000000000000000000000000' }, { index: 1 }],
      error: '数据完整性校验失败，请重新扫描整段二维码。',
    },
    {
      name: 'later frames announcing another digest (not compared)',
      frames: [{ index: 0, digest: 'DIGEST' }, { index: 1, digest: 'ignored' }],
      error: 'ok',
    },
  ])('joining with $name', async ({ frames, error }) => {
    const digest = await digestTransferText('abcabc');
    const assembler = new QrFrameAssembler();
    for (const over of frames) {
      assembler.ingest(frame({ ...over, digest: over.digest === 'DIGEST' ? digest : (over.digest ?? digest) }));
    }
    if (error === 'ok') expect(await assembler.assemble()).toBe('abcabc');
    else await expect(assembler.assemble()).rejects.toThrow(error);
  });
});
