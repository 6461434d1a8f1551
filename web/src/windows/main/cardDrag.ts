// Dragging a station card onto another to change the stored order, with pointer events: a mouse or
// pen drag starts after 8 px of movement, a touch drag after a 250 ms long press (moving earlier
// leaves the gesture a native scroll). The controller is plain code driven by the overview's
// listeners, so its states can be walked through without a browser.

export const DRAG_THRESHOLD_PX = 8;
export const LONG_PRESS_MS = 250;
export const REORDER_BUSY_HOLD_MS = 120;

export interface DragView {
  draggingId: string | null;
  dropTargetId: string | null;
  // The floating copy of the dragged card, centred on the pointer.
  preview: { x: number; y: number; width: number } | null;
}

export const idleDragView: DragView = { draggingId: null, dropTargetId: null, preview: null };

export interface PressInput {
  stationId: string;
  pointerId: number;
  pointerType: string;
  button: number;
  clientX: number;
  clientY: number;
  // The press landed on a control inside the card (button, field, label, link).
  onControl: boolean;
  width: number;
  height: number;
  // Takes the pointer for the card (touch drags), may throw.
  capture?: () => void;
}

export interface PointerInput {
  pointerId: number;
  clientX: number;
  clientY: number;
  preventDefault?: () => void;
}

export interface DragEnvironment {
  // Elements at a viewport point, topmost first.
  elementsAt: (x: number, y: number) => readonly Element[];
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (timer: unknown) => void;
  // Window pointer listeners while a press is pending or a drag runs.
  setListening: (on: boolean) => void;
  // The document-wide touch-move blocker while a drag runs.
  setScrollBlocked: (on: boolean) => void;
  onView: (view: DragView) => void;
  onReorder: (draggedId: string, targetId: string) => Promise<void>;
}

interface PendingPress {
  stationId: string;
  pointerId: number;
  pointerType: string;
  width: number;
  height: number;
  startX: number;
  startY: number;
  longPressTimer: unknown;
  longPressArmed: boolean;
}

// The station id of the card at a point: the first element there that is, or lies in, a card.
export function stationIdAt(elements: readonly Element[]): string | null {
  for (const element of elements) {
    const card = element.closest('[data-station-id]');
    if (card) return card.getAttribute('data-station-id');
  }
  return null;
}

export class CardDragController {
  private press: PendingPress | null = null;
  private view: DragView = idleDragView;
  private lastDropTarget: string | null = null;
  private activePointer: number | null = null;
  private busyFlag = false;
  private busyTimer: unknown = null;

  constructor(private readonly env: DragEnvironment) {}

  get busy(): boolean {
    return this.busyFlag;
  }
  get dragging(): boolean {
    return this.view.draggingId !== null;
  }
  get current(): DragView {
    return this.view;
  }
  get pending(): boolean {
    return this.press !== null;
  }

  // A click on a card opens it only when no drag or reorder is under way.
  mayOpen(): boolean {
    return !this.busyFlag && !this.dragging;
  }

  pointerDown(input: PressInput) {
    if (input.button !== 0 || input.onControl) return;
    this.clearPress();
    const pointerType = input.pointerType || 'mouse';
    const press: PendingPress = {
      stationId: input.stationId,
      pointerId: input.pointerId,
      pointerType,
      width: input.width,
      height: input.height,
      startX: input.clientX,
      startY: input.clientY,
      longPressTimer: null,
      longPressArmed: false,
    };
    if (pointerType === 'touch') {
      press.longPressTimer = this.env.setTimer(() => this.longPress(press, input.capture), LONG_PRESS_MS);
    }
    this.press = press;
    this.activePointer = input.pointerId;
    this.env.setListening(true);
  }

  pointerMove(event: PointerInput) {
    if (event.pointerId !== this.activePointer) return;
    if (this.dragging) {
      event.preventDefault?.();
      this.moveTo(event.clientX, event.clientY);
      return;
    }
    const press = this.press;
    if (!press) return;
    const distance = Math.abs(event.clientX - press.startX) + Math.abs(event.clientY - press.startY);
    if (distance < DRAG_THRESHOLD_PX) return;
    if (press.pointerType === 'touch') {
      // Moved before the long press: a scroll, not a drag.
      if (!press.longPressArmed) this.endPress();
      return;
    }
    this.startDrag(press.stationId, press.width, event.clientX, event.clientY);
    this.press = null;
  }

  pointerUp(event: PointerInput) {
    if (event.pointerId !== this.activePointer) return;
    if (this.press) this.env.clearTimer(this.press.longPressTimer);
    this.press = null;
    if (!this.dragging) {
      this.goIdle();
      return;
    }
    const draggedId = this.view.draggingId!;
    const target = this.lastDropTarget ?? stationIdAt(this.env.elementsAt(event.clientX, event.clientY));
    if (target !== null && target !== draggedId) this.reorder(draggedId, target);
    else this.cancelDrag();
  }

  pointerCancel(event: PointerInput) {
    if (event.pointerId !== this.activePointer) return;
    this.clearPress();
    this.cancelDrag();
  }

  // The dragged card's "取消拖动" button.
  cancel() {
    this.clearPress();
    this.cancelDrag();
  }

  dispose() {
    this.clearPress();
    this.env.clearTimer(this.busyTimer);
    this.env.setListening(false);
    this.env.setScrollBlocked(false);
  }

  private longPress(press: PendingPress, capture?: () => void) {
    if (this.press !== press) return;
    press.longPressArmed = true;
    press.longPressTimer = null;
    if (!this.dragging) this.startDrag(press.stationId, press.width, press.startX, press.startY);
    if (capture && press.pointerId !== -1) {
      try {
        capture();
      } catch (error) {
        console.warn('[StationCard] setPointerCapture failed', error);
      }
    }
  }

  private startDrag(stationId: string, width: number, x: number, y: number) {
    this.setBusy(true);
    this.lastDropTarget = null;
    this.setView({ draggingId: stationId, dropTargetId: null, preview: { x, y, width } });
    this.env.setScrollBlocked(true);
  }

  private moveTo(x: number, y: number) {
    const target = stationIdAt(this.env.elementsAt(x, y));
    const preview = { ...this.view.preview!, x, y };
    if (target !== this.lastDropTarget) {
      this.lastDropTarget = target;
      this.setView({ ...this.view, dropTargetId: target, preview });
    } else {
      this.setView({ ...this.view, preview });
    }
  }

  private reorder(draggedId: string, targetId: string) {
    this.setBusy(true);
    // The reorder and the end of the drag land in one update (the caller batches them).
    let request: Promise<void>;
    try {
      request = Promise.resolve(this.env.onReorder(draggedId, targetId));
    } catch (error) {
      request = Promise.reject(error);
    }
    this.lastDropTarget = null;
    this.setView(idleDragView);
    this.goIdle();
    request
      .catch((error) => console.error('[Overview] onReorder failed', error))
      .finally(() => {
        this.env.clearTimer(this.busyTimer);
        this.busyTimer = this.env.setTimer(() => this.setBusy(false), REORDER_BUSY_HOLD_MS);
      });
  }

  private cancelDrag() {
    const wasDragging = this.dragging;
    this.lastDropTarget = null;
    if (wasDragging) this.setView(idleDragView);
    this.goIdle();
    // Cleared after the click that belongs to the release has been handled.
    this.env.clearTimer(this.busyTimer);
    this.busyTimer = this.env.setTimer(() => this.setBusy(false), 0);
  }

  private endPress() {
    this.clearPress();
    this.goIdle();
  }

  private clearPress() {
    if (this.press) this.env.clearTimer(this.press.longPressTimer);
    this.press = null;
  }

  private goIdle() {
    if (this.dragging || this.press) return;
    this.activePointer = null;
    this.env.setListening(false);
    this.env.setScrollBlocked(false);
  }

  private setBusy(on: boolean) {
    this.busyFlag = on;
  }

  private setView(view: DragView) {
    this.view = view;
    this.env.onView(view);
  }
}
