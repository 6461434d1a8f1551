import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CardDragController, type DragView, type PressInput } from './cardDrag';

// Two cards side by side: a at x < 100, b at 100..200; nothing below y 100.
function cardAt(x: number, y: number): Element[] {
  if (y >= 100) return [document.body];
  const id = x < 100 ? 'a' : x < 200 ? 'b' : null;
  if (!id) return [document.body];
  const card = document.createElement('article');
  card.setAttribute('data-station-id', id);
  const inner = document.createElement('span');
  card.appendChild(inner);
  return [inner, card, document.body];
}

function setup() {
  const views: DragView[] = [];
  const reorders: Array<[string, string]> = [];
  const listening: boolean[] = [];
  let reorderResult: Promise<void> = Promise.resolve();
  const drag = new CardDragController({
    elementsAt: cardAt,
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (timer) => clearTimeout(timer as ReturnType<typeof setTimeout>),
    setListening: (on) => listening.push(on),
    setScrollBlocked: () => {},
    onView: (view) => views.push(view),
    onReorder: (dragged, target) => {
      reorders.push([dragged, target]);
      return reorderResult;
    },
  });
  const press = (fields: Partial<PressInput> = {}) =>
    drag.pointerDown({
      stationId: 'a',
      pointerId: 1,
      pointerType: 'mouse',
      button: 0,
      clientX: 50,
      clientY: 50,
      onControl: false,
      width: 160,
      height: 120,
      ...fields,
    });
  const move = (x: number, y: number, pointerId = 1) => drag.pointerMove({ pointerId, clientX: x, clientY: y, preventDefault: () => {} });
  const up = (x: number, y: number, pointerId = 1) => drag.pointerUp({ pointerId, clientX: x, clientY: y });
  return {
    drag,
    views,
    reorders,
    listening,
    press,
    move,
    up,
    failReorder: () => {
      reorderResult = Promise.reject('保存失败');
    },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('mouse drag', () => {
  it.each([
    [5, 2, false],
    [5, 3, true],
    [-4, -4, true],
    [0, 7, false],
  ])('moving by (%d, %d) starts a drag: %s', (dx, dy, starts) => {
    const t = setup();
    t.press();
    t.move(50 + dx, 50 + dy);
    expect(t.drag.dragging).toBe(starts);
    t.up(50 + dx, 50 + dy);
    expect(t.drag.mayOpen()).toBe(!starts);
  });

  it('ignores presses with another button or on a control inside the card, and other pointers', () => {
    const t = setup();
    t.press({ button: 2 });
    t.press({ onControl: true });
    expect(t.drag.pending).toBe(false);
    t.press();
    t.move(90, 90, 7);
    expect(t.drag.dragging).toBe(false);
  });

  it('drops on another card: one reorder, the drag ends at once, opening stays blocked until 120 ms after the request', async () => {
    const t = setup();
    t.press();
    t.move(60, 50);
    expect(t.drag.current).toEqual({ draggingId: 'a', dropTargetId: null, preview: { x: 60, y: 50, width: 160 } });
    t.move(150, 50);
    t.move(160, 60);
    expect(t.drag.current.dropTargetId).toBe('b');
    // The target changes only on passing onto another card; the preview follows every move.
    expect(t.views.filter((v) => v.dropTargetId === 'b')).toHaveLength(2);
    t.up(160, 60);
    expect(t.reorders).toEqual([['a', 'b']]);
    expect(t.drag.current).toEqual({ draggingId: null, dropTargetId: null, preview: null });
    expect(t.drag.mayOpen()).toBe(false);
    await vi.advanceTimersByTimeAsync(119);
    expect(t.drag.mayOpen()).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.drag.mayOpen()).toBe(true);
    expect(t.listening.at(-1)).toBe(false);
  });

  it('takes the card under the release point when the pointer never passed onto a card', () => {
    const t = setup();
    t.press();
    t.move(50, 150); // starts the drag below the cards
    expect(t.drag.current.dropTargetId).toBeNull();
    t.up(150, 50);
    expect(t.reorders).toEqual([['a', 'b']]);
  });

  it.each([
    ['on itself', 60, 50],
    ['on a gap', 300, 50],
    ['outside the grid', 50, 400],
  ])('dropping %s changes nothing and opens nothing', async (_case, x, y) => {
    const t = setup();
    t.press();
    t.move(50, 150);
    t.up(x, y);
    expect(t.reorders).toEqual([]);
    expect(t.drag.dragging).toBe(false);
    // The click that follows the release still finds the busy flag.
    expect(t.drag.mayOpen()).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.drag.mayOpen()).toBe(true);
  });

  it('the cancel button and a pointer cancel end the drag without a reorder', () => {
    for (const end of ['button', 'pointercancel'] as const) {
      const t = setup();
      t.press();
      t.move(150, 50);
      if (end === 'button') t.drag.cancel();
      else t.drag.pointerCancel({ pointerId: 1, clientX: 150, clientY: 50 });
      expect(t.drag.current.draggingId).toBeNull();
      t.up(150, 50);
      expect(t.reorders).toEqual([]);
    }
  });

  it('writes a failed reorder to the console and still releases the busy flag', async () => {
    const t = setup();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    t.failReorder();
    t.press();
    t.move(150, 50);
    t.up(150, 50);
    await vi.advanceTimersByTimeAsync(120);
    expect(error).toHaveBeenCalledWith('[Overview] onReorder failed', '保存失败');
    expect(t.drag.mayOpen()).toBe(true);
  });
});

describe('touch drag', () => {
  it('starts after a 250 ms long press at the press position and captures the pointer', () => {
    const t = setup();
    const capture = vi.fn();
    t.press({ pointerType: 'touch', capture });
    vi.advanceTimersByTime(249);
    expect(t.drag.dragging).toBe(false);
    vi.advanceTimersByTime(1);
    expect(t.drag.current).toMatchObject({ draggingId: 'a', preview: { x: 50, y: 50 } });
    expect(capture).toHaveBeenCalledOnce();
    t.move(150, 40);
    t.up(150, 40);
    expect(t.reorders).toEqual([['a', 'b']]);
  });

  it('moving 8 px before the long press leaves a scroll and no drag', () => {
    const t = setup();
    t.press({ pointerType: 'touch' });
    t.move(54, 54);
    vi.advanceTimersByTime(500);
    expect(t.drag.dragging).toBe(false);
    expect(t.drag.pending).toBe(false);
  });

  it('a release before the long press is a plain tap', () => {
    const t = setup();
    t.press({ pointerType: 'touch' });
    t.up(50, 50);
    vi.advanceTimersByTime(500);
    expect(t.drag.dragging).toBe(false);
    expect(t.drag.mayOpen()).toBe(true);
  });

  it('goes on dragging when the pointer cannot be captured', () => {
    const t = setup();
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    t.press({
      pointerType: 'touch',
      capture: () => {
        throw new Error('InvalidPointerId');
      },
    });
    vi.advanceTimersByTime(250);
    expect(t.drag.dragging).toBe(true);
    expect(warn).toHaveBeenCalledWith('[StationCard] setPointerCapture failed', expect.any(Error));
  });
});
