import '../../test/vendorAtExample';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeBridge, removeBridge } from '../../test/fakeBridge';
import { identityAnswer, type IdentityOptions, jsonResponse, stalledBodyFetch } from '../../test/vendorFakes';
import { appData, station } from '../../test/fixtures';
import { buttonNamed, cleanup, click, flush, render, typeInto } from '../../test/render';
import type { AppData, LocalStationReviewRecord, SaveStationReviewRecordInput, Station } from '../../shared/records';
import { StationReviewPanel } from './StationReviewPanel';
import { submitStationReview } from './stationReviewClient';
import { REVIEW_MESSAGES, findLocalReview, prepareReview, ratingLabel, useStationReviews } from './useStationReviews';

const fetchMock = vi.fn();

const alpha = station({ id: 'a', name: '阿尔法', baseUrl: 'https://alpha.example.com', stationType: 'sub2api' });
const beta = station({ id: 'b', name: '贝塔', baseUrl: 'https://beta.example.com' });

function record(fields: Partial<LocalStationReviewRecord>): LocalStationReviewRecord {
  return { stationId: 'other', stationName: 'x', baseUrl: 'https://other.example.com', stationType: 'newapi', rating: 4, content: '很稳定啊', submittedAt: 1_700_000_000, ...fields };
}

// A core that answers the identity commands and stores review records as the real command does.
function core(options: IdentityOptions & { saveError?: string } = {}) {
  const saved: SaveStationReviewRecordInput[] = [];
  const bridge = new FakeBridge((cmd, args) => {
    const identity = identityAnswer(cmd, options);
    if (identity) return identity.value;
    switch (cmd) {
      case 'save_station_review_record': {
        if (options.saveError) throw options.saveError;
        const input = (args as { input: SaveStationReviewRecordInput }).input;
        saved.push(input);
        return appData({ stations: [alpha, beta], localStationReviews: [{ ...input, submittedAt: 1_700_000_123 }] });
      }
      default:
        throw `unexpected ${cmd}`;
    }
  }).install();
  return { bridge, saved };
}

function sentReviews() {
  return fetchMock.mock.calls.map(([url, init]) => ({ url: url as string, init: init as RequestInit, body: JSON.parse((init as RequestInit).body as string) }));
}

beforeEach(() => {
  vi.stubGlobal('fetch', fetchMock);
  fetchMock.mockReset();
  fetchMock.mockImplementation(() => Promise.resolve(jsonResponse({ ok: true, data: { id: 1 } })));
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  removeBridge();
});

describe('review checks', () => {
  const draft = (content: string, rating = 5) => ({ rating, content });

  it.each([
    ['no station', undefined, null, draft('很好用的站'), REVIEW_MESSAGES.noStation],
    ['a local record', alpha, record({ stationId: 'a' }), draft('很好用的站'), REVIEW_MESSAGES.alreadySubmitted],
    ['a blank address', station({ id: 'c', baseUrl: '   ' }), null, draft('很好用的站'), REVIEW_MESSAGES.noAddress],
    ['empty content', alpha, null, draft(''), REVIEW_MESSAGES.tooShort],
    ['three characters padded with spaces', alpha, null, draft('  很好用  '), REVIEW_MESSAGES.tooShort],
    ['three UTF-16 units', alpha, null, draft('😀a'), REVIEW_MESSAGES.tooShort],
    ['121 units', alpha, null, draft('好'.repeat(121)), REVIEW_MESSAGES.tooLong],
    ['60 emoji (120 units) and one more letter', alpha, null, draft('😀'.repeat(60) + 'a'), REVIEW_MESSAGES.tooLong],
  ])('refuses %s', (_what, target, local, value, message) => {
    expect(prepareReview(target, local, value)).toEqual({ error: message });
  });

  it.each([
    ['four units', '稳定快速', '稳定快速'],
    ['two emoji, four units', '😀😀', '😀😀'],
    ['120 units', '好'.repeat(120), '好'.repeat(120)],
    ['120 units inside white space', `  ${'好'.repeat(120)}\n`, '好'.repeat(120)],
  ])('accepts %s, trimmed', (_what, content, sent) => {
    expect(prepareReview(alpha, null, draft(content, 3))).toEqual({
      review: { stationName: '阿尔法', baseUrl: 'https://alpha.example.com', stationType: 'sub2api', rating: 3, content: sent },
    });
  });

  it('names a station with a blank name by its address and sends a blank type as newapi', () => {
    const blank = station({ id: 'c', name: '   ', baseUrl: ' https://c.example.com ', stationType: ' ' as Station['stationType'] });
    expect(prepareReview(blank, null, draft('很好用的站'))).toEqual({
      review: { stationName: 'https://c.example.com', baseUrl: 'https://c.example.com', stationType: 'newapi', rating: 5, content: '很好用的站' },
    });
  });

  it.each([
    ['its own id', true, record({ stationId: 'a' })],
    ["another station's id and the same address", true, record({ stationId: 'zzz', baseUrl: 'https://alpha.example.com' })],
    ['an address with a trailing slash', false, record({ baseUrl: 'https://alpha.example.com/' })],
    ['an address in other letter case', false, record({ baseUrl: 'https://ALPHA.example.com' })],
  ])('a record with %s marks the station reviewed: %s', (_what, matches, local) => {
    expect(findLocalReview(alpha, [record({}), local])).toBe(matches ? local : null);
    expect(findLocalReview(undefined, [local])).toBeNull();
  });

  it('labels the five ratings and any other number by itself', () => {
    expect([1, 2, 3, 4, 5, 7].map(ratingLabel)).toEqual(['拉完了', 'NPC', '人上人', '顶级', '夯爆了', '7 星']);
  });
});

describe('review submission', () => {
  it('posts the review keys, then the client identity, to the review address', async () => {
    core({ uuid: '  UUID-1  ', version: 'v0.3.24' });
    await expect(
      submitStationReview({ stationName: '阿尔法', baseUrl: 'https://alpha.example.com', stationType: 'sub2api', rating: 4, content: '稳定快速' }),
    ).resolves.toEqual({ id: 1 });
    const [sent] = sentReviews();
    expect(sent.url).toBe('https://vendor.example.com/public/review-submit');
    expect(sent.init.method).toBe('POST');
    expect(Object.entries(sent.init.headers as Record<string, string>)).toEqual([
      ['content-type', 'application/json'],
      ['accept', 'application/json'],
    ]);
    expect(Object.keys(sent.body)).toEqual(['stationName', 'baseUrl', 'stationType', 'rating', 'content', 'clientVersion', 'source', 'machineUuid']);
    expect(sent.body).toMatchObject({ rating: 4, clientVersion: '0.3.24', source: 'linux', machineUuid: 'UUID-1' });
  });

  it('sends an unreadable machine id as an empty text and an unreadable version as 0.0.0', async () => {
    core({ uuid: new Error('读取机器码失败: x'), version: new Error('no version') });
    await submitStationReview({ stationName: 's', baseUrl: 'https://s', stationType: 'newapi', rating: 5, content: '稳定快速' });
    expect(sentReviews()[0].body).toMatchObject({ clientVersion: '0.0.0', machineUuid: '' });
  });

  const review = { stationName: 's', baseUrl: 'https://s', stationType: 'newapi', rating: 5, content: '稳定快速' };
  it.each([
    ['a refusal with its own error', () => jsonResponse({ ok: false, error: '  该设备已经评价过  ' }, 409), '该设备已经评价过'],
    ['a refusal whose body is not JSON', () => new Response('<html>', { status: 400 }), '提交评价失败：HTTP 400'],
    ['a refusal without error', () => jsonResponse({ ok: false }, 500), '提交评价失败：HTTP 500'],
    ['a refusal whose error is white space', () => jsonResponse({ ok: false, error: '  ' }, 400), '无法连接评价服务，请稍后重试。'],
    ['a connection failure without a message', () => Promise.reject(new TypeError('')), '无法连接评价服务，请稍后重试。'],
    ['a connection failure', () => Promise.reject(new TypeError(' Load failed ')), 'Load failed'],
  ])('fails on %s', async (_what, reply, message) => {
    core();
    fetchMock.mockImplementation(reply);
    await expect(submitStationReview(review)).rejects.toThrow(new Error(message));
  });

  it('fails on an accepted reply with an empty body, with the reader message', async () => {
    core();
    fetchMock.mockImplementation(() => Promise.resolve(new Response('', { status: 200 })));
    const failure = await submitStationReview(review).catch((error: Error) => error.message);
    expect(failure).toBeTruthy();
    expect(failure).not.toBe('无法连接评价服务，请稍后重试。');
  });

  it('gives up on a reply whose body stalls after its head, with the time-out message', async () => {
    core();
    vi.useFakeTimers();
    fetchMock.mockImplementation(stalledBodyFetch('{"ok":'));
    const pending = submitStationReview(review);
    const check = expect(pending).rejects.toThrow('连接评价服务超时，请稍后重试。');
    await vi.advanceTimersByTimeAsync(8000);
    await check;
  });
});

// The main page's wiring of the hook and the panel, with the page's AppData as state.
function ReviewPage({ initial, selected, onBack }: { initial: AppData; selected: Station | undefined; onBack: () => void }) {
  const [data, setData] = useState(initial);
  const current = selected && data.stations.find((s) => s.id === selected.id);
  const reviews = useStationReviews({ station: current, localStationReviews: data.localStationReviews, onLocalReviewSaved: setData });
  return (
    <StationReviewPanel
      station={current}
      submitting={reviews.submitting}
      submitError={reviews.submitError}
      draft={reviews.draft}
      hasSubmitted={reviews.hasSubmitted}
      localReview={reviews.localReview}
      onDraftChange={reviews.setDraft}
      onSubmit={() => void reviews.submitReview().then((ok) => ok && onBack())}
      onBack={onBack}
    />
  );
}

describe('review panel', () => {
  const q = <T extends Element>(root: ParentNode, selector: string) => root.querySelector<T>(selector);

  function open(fields: { selected?: Station; data?: AppData } = {}) {
    const onBack = vi.fn();
    const data = fields.data ?? appData({ stations: [alpha, beta] });
    const page = render(<ReviewPage initial={data} selected={'selected' in fields ? fields.selected : alpha} onBack={onBack} />);
    const root = page.container;
    return {
      page,
      root,
      onBack,
      type: (text: string) => typeInto(q(root, 'textarea'), text),
      submit: () => click(q(root, '.submit-review')),
      error: () => q(root, '.review-error')?.textContent ?? '',
      button: () => q<HTMLButtonElement>(root, '.submit-review')!,
    };
  }

  it('counts what was typed, but checks the trimmed text', async () => {
    const { saved } = core();
    const view = open();
    expect(q<HTMLTextAreaElement>(view.root, 'textarea')!.maxLength).toBe(120);
    view.type('  很好用  ');
    expect(q(view.root, '.review-counter')!.textContent).toBe('7/120');
    view.submit();
    await flush();
    expect(view.error()).toBe('评价内容至少需要 4 个字符。');
    expect(q<HTMLTextAreaElement>(view.root, 'textarea')!.value).toBe('  很好用  ');
    expect(fetchMock).not.toHaveBeenCalled();
    expect(saved).toEqual([]);
  });

  it('sets the rating with the stars, defaulting to 5', () => {
    core();
    const view = open();
    const stars = [...view.root.querySelectorAll<HTMLButtonElement>('.review-star')];
    expect(stars.map((s) => s.getAttribute('aria-label'))).toEqual(['拉完了（1 星）', 'NPC（2 星）', '人上人（3 星）', '顶级（4 星）', '夯爆了（5 星）']);
    expect(q(view.root, '.review-rating-label')!.textContent).toBe('夯爆了');
    click(buttonNamed(view.root, 'NPC（2 星）'));
    expect(stars.map((s) => s.dataset.lit)).toEqual(['true', 'true', 'false', 'false', 'false']);
    expect(q(view.root, '.review-rating-label')!.textContent).toBe('NPC');
  });

  it('sends once, stores the record, goes back, and then shows the record with the form closed', async () => {
    const { saved } = core();
    let answer!: (response: Response) => void;
    fetchMock.mockImplementation(() => new Promise<Response>((resolve) => (answer = resolve)));
    const view = open();
    click(buttonNamed(view.root, '顶级（4 星）'));
    view.type('  稳定，响应快  ');
    view.submit();
    await flush();
    expect(view.button().textContent).toBe('提交中...');
    expect(view.button().disabled).toBe(true);
    view.submit();
    await flush();

    answer(jsonResponse({ ok: true, data: { id: 7 } }));
    await flush(6);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    expect(saved).toEqual([
      { stationId: 'a', stationName: '阿尔法', baseUrl: 'https://alpha.example.com', stationType: 'sub2api', rating: 4, content: '稳定，响应快' },
    ]);
    expect(view.onBack).toHaveBeenCalledTimes(1);

    expect(view.button().textContent).toBe('已提交');
    expect(view.button().disabled).toBe(true);
    expect(q<HTMLTextAreaElement>(view.root, 'textarea')!.disabled).toBe(true);
    expect(q<HTMLTextAreaElement>(view.root, 'textarea')!.value).toBe('');
    expect([...view.root.querySelectorAll<HTMLButtonElement>('.review-star')].every((s) => s.disabled)).toBe(true);
    const box = q(view.root, '.review-submitted')!;
    expect(box.textContent).toContain('本机已提交过该中转站评价');
    expect(q(box, '.review-submitted-rating')!.textContent).toBe('评分：顶级(4 星)');
    expect(q(box, '.review-submitted-content')!.textContent).toBe('稳定，响应快');
    expect(q(box, '.review-submitted-time')!.textContent).toMatch(/^提交时间：.*\d\d.*\d\d:\d\d/);
  });

  it('keeps the form and the draft when the vendor refuses, and stores nothing', async () => {
    const { saved } = core();
    fetchMock.mockImplementation(() => Promise.resolve(jsonResponse({ ok: false, error: '该设备已经评价过这个中转站' }, 409)));
    const view = open();
    view.type('稳定快速');
    view.submit();
    await flush(6);
    expect(view.error()).toBe('该设备已经评价过这个中转站');
    expect(view.button().textContent).toBe('提交评价');
    expect(q<HTMLTextAreaElement>(view.root, 'textarea')!.value).toBe('稳定快速');
    expect(saved).toEqual([]);
    expect(view.onBack).not.toHaveBeenCalled();
  });

  it('shows the command message when the record cannot be stored, with the form still open', async () => {
    core({ saveError: '当前设备已经提交过该中转站评价，不能重复提交。' });
    const view = open();
    view.type('稳定快速');
    view.submit();
    await flush(6);
    expect(view.error()).toBe('当前设备已经提交过该中转站评价，不能重复提交。');
    expect(q(view.root, '.review-submitted')).toBeNull();
    expect(view.button().disabled).toBe(false);
  });

  it('refuses a station already reviewed under its address, without sending', async () => {
    core();
    const data = appData({ stations: [alpha, beta], localStationReviews: [record({ stationId: 'gone', baseUrl: 'https://alpha.example.com', rating: 2 })] });
    const view = open({ data });
    expect(q(view.root, '.review-submitted-rating')!.textContent).toBe('评分：NPC(2 星)');
    expect(view.button().textContent).toBe('已提交');
    expect(view.button().disabled).toBe(true);
  });

  it('without a station shows the dashed note and a disabled button', () => {
    core();
    const view = open({ selected: undefined });
    expect(q(view.root, '.review-station')!.textContent).toBe('未找到当前中转站，请返回详情页重新进入。');
    expect(view.button().disabled).toBe(true);
    expect(view.button().textContent).toBe('提交评价');
  });

  it('keeps the draft for the same station and starts afresh for another one', async () => {
    core();
    const onBack = vi.fn();
    const data = appData({ stations: [alpha, beta] });
    const page = render(<ReviewPage initial={data} selected={alpha} onBack={onBack} />);
    typeInto(page.container.querySelector('textarea'), '短');
    click(buttonNamed(page.container, '人上人（3 星）'));
    click(page.container.querySelector('.submit-review'));
    await flush();
    expect(page.container.querySelector('.review-error')).not.toBeNull();
    page.rerender(<ReviewPage initial={data} selected={{ ...alpha }} onBack={onBack} />);
    expect(page.container.querySelector('textarea')!.value).toBe('短');
    page.rerender(<ReviewPage initial={data} selected={beta} onBack={onBack} />);
    expect(page.container.querySelector('textarea')!.value).toBe('');
    expect(page.container.querySelector('.review-rating-label')!.textContent).toBe('夯爆了');
    expect(page.container.querySelector('.review-error')).toBeNull();
  });
});
