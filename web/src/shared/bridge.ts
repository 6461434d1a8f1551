// Typed access to the native bridge that the shell injects into every app window at document
// start. Commands reply with JSON or fail with a user-facing message; the message is what the
// promise rejects with, as plain text, so pages can show it as it is.

import type {
  AppData,
  AppDataImport,
  AppSettings,
  BalanceHistoryPoint,
  BalanceSnapshot,
  DetectStationTypeResult,
  ForceReminderPayload,
  LowBalanceAlertPayload,
  NewApiLoginInput,
  NewApiLoginOutput,
  PersistenceNotice,
  SaveStationReviewRecordInput,
  Station,
  UpdateWindowPayload,
} from './records';

export type * from './records';
export { defaultSettings, emptyAppData } from './records';

export type Unlisten = () => void;

export interface NativeBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

declare global {
  interface Window {
    __QUIBRELLE__?: NativeBridge;
  }
}

export const BRIDGE_MISSING = '应用桥接不可用';

function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__QUIBRELLE__;
}

// Whatever the native side or a thrown exception carried, as the text to show.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error && typeof error.message === 'string') {
    return error.message;
  }
  return String(error);
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw BRIDGE_MISSING;
  try {
    return (await bridge.invoke(cmd, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

// Delivery stops as soon as the returned function is called, even while the native side is
// still registering the listener or takes a moment to drop it.
export function listen<T = unknown>(event: string, callback: (payload: T) => void): Unlisten {
  const bridge = nativeBridge();
  if (!bridge) return () => {};
  let active = true;
  const registered = bridge.listen(event, (payload) => {
    if (active) callback(payload as T);
  });
  return () => {
    if (!active) return;
    active = false;
    Promise.resolve(registered).then(
      (unlisten) => unlisten(),
      () => {},
    );
  };
}

// ---------------------------------------------------------------------------------------------
// The command and event tables: every name, argument key and reply type the pages use. Pages
// call `command`/`onEvent` with these names, so a misspelt name or key fails the type check.



type NoArgs = Record<string, never>;

export interface CommandTable {
  // The document without its balance history (`balanceHistory` is empty), as every reply below
  // that carries AppData.
  get_app_data: { args: NoArgs; result: AppData };
  // One station's balance history points, oldest first.
  get_station_balance_history: { args: { stationId: string }; result: BalanceHistoryPoint[] };
  add_station: { args: { station: Station }; result: AppData };
  update_station: { args: { station: Station }; result: AppData };
  delete_station: { args: { id: string }; result: AppData };
  reorder_stations: { args: { stationIds: string[] }; result: AppData };
  save_settings: { args: { settings: AppSettings }; result: AppData };
  import_app_data: { args: { input: AppDataImport }; result: AppData };
  refresh_all: { args: NoArgs; result: AppData };
  refresh_station: { args: { id: string }; result: AppData };
  login_newapi: { args: { input: NewApiLoginInput }; result: NewApiLoginOutput };
  save_station_review_record: { args: { input: SaveStationReviewRecordInput }; result: AppData };
  get_persistence_notice: { args: NoArgs; result: PersistenceNotice | null };
  get_machine_uuid: { args: NoArgs; result: string };
  request_app_exit: { args: NoArgs; result: null };
  detect_station_type: { args: { baseUrl: string }; result: DetectStationTypeResult };
  acknowledge_force_reminder: { args: NoArgs; result: null };
  open_station_console: { args: { id: string }; result: null };
  confirm_open_external_url: { args: { url: string; stationName: string; reason: string }; result: null };
  acknowledge_security_notice: { args: NoArgs; result: null };
  get_force_reminder_payload: { args: NoArgs; result: ForceReminderPayload | null };
  get_update_window_payload: { args: NoArgs; result: UpdateWindowPayload | null };
  get_low_balance_alert_payload: { args: NoArgs; result: LowBalanceAlertPayload | null };
  show_update_window: { args: { payload: UpdateWindowPayload }; result: null };
  hide_update_window: { args: { allowRequired?: boolean | null }; result: null };
  hide_security_notice_window: { args: NoArgs; result: null };
  hide_force_reminder_window: { args: NoArgs; result: null };
  hide_low_balance_alert_window: { args: NoArgs; result: null };
  show_main_window: { args: NoArgs; result: null };
  hide_main_window: { args: NoArgs; result: null };
  snap_to_edge: { args: { autoHide?: boolean | null }; result: null };
  set_always_on_top: { args: { value: boolean }; result: null };
  push_android_low_balance_notification: { args: { title: string; body: string }; result: null };
  update_android_persistent_notification: { args: { title: string; summary: string }; result: null };
  update_android_widgets: { args: { payload: unknown }; result: null };
  set_android_background_refresh: { args: { enabled: boolean }; result: null };

  // The shell's own commands that the app pages may call, on the calling page's own window.
  'plugin:window|start_dragging': { args: NoArgs; result: null };
  'plugin:window|minimize': { args: NoArgs; result: null };
  'plugin:window|set_size': { args: { width: number; height: number }; result: null };
  'plugin:window|set_min_size': { args: { size: { width: number; height: number } | null }; result: null };
  'plugin:window|set_max_size': { args: { size: { width: number; height: number } | null }; result: null };
  // Resolves true when the user pressed the OK button.
  'plugin:dialog|message': {
    args: { message: string; title?: string; kind?: MessageKind; okLabel?: string; cancelLabel?: string };
    result: boolean;
  };
  'plugin:dialog|open': { args: FileDialogArgs; result: string | null };
  'plugin:dialog|save': { args: FileDialogArgs; result: string | null };
  'plugin:fs|read_text_file': { args: { path: string }; result: string };
  'plugin:fs|write_text_file': { args: { path: string; contents: string }; result: null };
  'plugin:opener|open_url': { args: { url: string }; result: null };
  'plugin:app|version': { args: NoArgs; result: string };
}

export type MessageKind = 'info' | 'warning' | 'error';

export interface FileDialogArgs {
  title?: string;
  defaultPath?: string;
  multiple?: boolean;
  filters?: Array<{ name: string; extensions: string[] }>;
}

export type CommandName = keyof CommandTable;
export type CommandArgs<K extends CommandName> = CommandTable[K]['args'];
export type CommandResult<K extends CommandName> = CommandTable[K]['result'];

// Commands without required arguments may be called without an argument object.
type ArgsParam<K extends CommandName> = {} extends CommandArgs<K> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

export function command<K extends CommandName>(cmd: K, ...args: ArgsParam<K>): Promise<CommandResult<K>> {
  return invoke<CommandResult<K>>(cmd, (args[0] ?? {}) as Record<string, unknown>);
}

export interface EventTable {
  'stations-changed': null;
  'snapshot-updated': BalanceSnapshot;
  'balance-history-updated': BalanceHistoryPoint;
  'settings-updated': AppSettings;
  'main-window-shown': null;
  'update-popup-data': UpdateWindowPayload;
  'force-reminder-data': ForceReminderPayload;
  'low-balance-alert-data': LowBalanceAlertPayload;
}

export type EventName = keyof EventTable;

export function onEvent<E extends EventName>(event: E, callback: (payload: EventTable[E]) => void): Unlisten {
  return listen<EventTable[E]>(event, callback);
}

// A native message dialog; resolves true when the user pressed its OK button.
export function showMessage(
  message: string,
  options: { title?: string; kind?: MessageKind; okLabel?: string; cancelLabel?: string } = {},
): Promise<boolean> {
  return command('plugin:dialog|message', { message, ...options });
}
