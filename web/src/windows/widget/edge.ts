// How the widget keeps to the side edge of its monitor: every position comes from `snap_to_edge`;
// with auto-hide on, the widget retracts into the edge 520 ms after the pointer leaves it and comes
// out on any pointer activity; a drag ends in a snap 300 ms after the last move the page did not
// cause itself. Timers run only between such events, never while the widget sits idle.
export const RETRACT_DELAY_MS = 520;
export const IGNORE_MOVES_MS = 520;
export const SETTLE_AFTER_MOVE_MS = 300;

type Timer = ReturnType<typeof setTimeout>;

export class WidgetEdge {
  autoHideEnabled = false;
  retracted = false;
  private ignoreMovesUntil = 0;
  private retractTimer: Timer | undefined;
  private moveTimer: Timer | undefined;

  constructor(
    private readonly snap: (autoHide: boolean) => Promise<unknown>,
    private readonly now: () => number = () => Date.now(),
  ) {}

  // One snap request; the retract flag only counts while auto-hide is on. Rejects when the core
  // refused, leaving `retracted` as it was.
  async request(retract: boolean): Promise<void> {
    this.ignoreMovesUntil = this.now() + IGNORE_MOVES_MS;
    const autoHide = this.autoHideEnabled && retract;
    await this.snap(autoHide);
    this.retracted = autoHide;
  }

  cancelRetraction() {
    if (this.retractTimer !== undefined) clearTimeout(this.retractTimer);
    this.retractTimer = undefined;
  }

  private cancelMoveSnap() {
    if (this.moveTimer !== undefined) clearTimeout(this.moveTimer);
    this.moveTimer = undefined;
  }

  reveal() {
    this.cancelRetraction();
    if (this.retracted) this.request(false).catch(() => {});
  }

  // The pointer entered or moved over the widget.
  pointerActivity() {
    this.reveal();
  }

  pointerLeft() {
    if (!this.autoHideEnabled) return;
    this.cancelRetraction();
    this.retractTimer = setTimeout(() => {
      this.retractTimer = undefined;
      this.request(true).catch(() => {});
    }, RETRACT_DELAY_MS);
  }

  // A left-button press on the panel, just before the native drag starts.
  pressed() {
    this.cancelRetraction();
    if (this.retracted) this.reveal();
  }

  moved() {
    if (this.now() < this.ignoreMovesUntil) return;
    this.cancelMoveSnap();
    this.moveTimer = setTimeout(() => {
      this.moveTimer = undefined;
      this.request(this.autoHideEnabled).catch(() => {});
    }, SETTLE_AFTER_MOVE_MS);
  }

  setAutoHide(enabled: boolean) {
    if (enabled === this.autoHideEnabled) return;
    this.cancelRetraction();
    this.cancelMoveSnap();
    this.autoHideEnabled = enabled;
    if (!enabled && this.retracted) {
      // Switched off while retracted: come out. The request must not count as a retraction,
      // whatever the flag says now.
      this.request(false).catch(() => {});
    }
  }

  // Whether a timer is waiting (tests use it to show that an idle widget runs none).
  get busy(): boolean {
    return this.retractTimer !== undefined || this.moveTimer !== undefined;
  }

  dispose() {
    this.cancelRetraction();
    this.cancelMoveSnap();
  }
}
