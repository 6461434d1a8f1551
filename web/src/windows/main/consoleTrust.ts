// Opening a station's own web console from the main page. The console gets the station's sign-in
// written into its site, so before the first console of a site the user is asked whether that site
// is trusted; the sites the user trusted are remembered in this page's local storage and not asked
// about again.
import { invoke } from '../../shared/bridge';
import { normalizeStationAddress } from '../../shared/format';

export const TRUSTED_CONSOLE_ORIGINS_KEY = 'quibrelle.trustedConsoleOrigins';
export const INVALID_CONSOLE_ADDRESS = '当前站点地址无效，无法打开控制台。';

// The scheme, host and (non-default) port of a station address, as the URL parser writes them;
// the empty text when the address is not a usable http or https address.
export function stationConsoleOrigin(baseUrl: string): string {
  return normalizeStationAddress(String(baseUrl ?? ''));
}

function pageStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage;
  } catch {
    return null;
  }
}

// The trusted origins as stored: valid entries (texts that are not blank) in stored order. Anything
// unreadable counts as no trusted origins.
export function readTrustedConsoleOrigins(storage: Storage | null = pageStorage()): string[] {
  let raw: string | null;
  try {
    raw = storage ? storage.getItem(TRUSTED_CONSOLE_ORIGINS_KEY) : null;
  } catch {
    return [];
  }
  if (!raw) return [];
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.filter((entry): entry is string => typeof entry === 'string' && entry.trim() !== '');
}

export function isTrustedConsoleOrigin(origin: string, storage: Storage | null = pageStorage()): boolean {
  return readTrustedConsoleOrigins(storage).includes(origin);
}

// Adds the origin at the end (a known one changes nothing) and stores the list without duplicates.
// A storage that cannot be written is ignored: the user is simply asked again next time.
export function addTrustedConsoleOrigin(origin: string, storage: Storage | null = pageStorage()): void {
  const list = [...new Set([...readTrustedConsoleOrigins(storage), origin])];
  try {
    storage?.setItem(TRUSTED_CONSOLE_ORIGINS_KEY, JSON.stringify(list));
  } catch {
    // ignored on purpose
  }
}

export interface ConsoleTrustQuestion {
  message: string;
  title: string;
  kind: 'warning';
  okLabel: string;
  cancelLabel: string;
}

export function consoleTrustQuestion(origin: string, stationName: string): ConsoleTrustQuestion {
  return {
    message:
      `即将打开外部控制台：${origin}\n\n` +
      'Quibrelle 会把当前站点的登录态写入这个域名对应的网页会话中，以便你直接进入控制台。请确认该域名可信且由你本人维护。',
    title: stationName.trim() ? `${stationName} · 控制台确认` : '控制台确认',
    kind: 'warning',
    okLabel: '信任并继续',
    cancelLabel: '取消',
  };
}

export interface ConsoleStation {
  id: string;
  name: string;
  baseUrl: string;
}

export interface OpenStationConsoleOptions {
  // The stations of the page's current AppData.
  stations: readonly ConsoleStation[];
  // The page state `openingConsoleId`: the station whose console is being opened, or null.
  setOpeningConsoleId: (id: string | null) => void;
  // The native question; resolves true only when the OK button was pressed.
  ask?: (question: ConsoleTrustQuestion) => Promise<boolean>;
  storage?: Storage | null;
}

function askNatively(question: ConsoleTrustQuestion): Promise<boolean> {
  const { message, ...options } = question;
  return invoke<boolean>('plugin:dialog|message', { message, ...options }).then((answer) => answer === true);
}

// Asks about the station's site once, then has the core open the signed-in console. Completes when
// the console is open or the user declined; fails with INVALID_CONSOLE_ADDRESS or the command's
// error text.
export async function openStationConsole(id: string, options: OpenStationConsoleOptions): Promise<void> {
  const station = options.stations.find((entry) => entry.id === id);
  const origin = station ? stationConsoleOrigin(station.baseUrl) : '';
  if (!station || !origin) throw new Error(INVALID_CONSOLE_ADDRESS);
  const storage = options.storage === undefined ? pageStorage() : options.storage;

  if (!isTrustedConsoleOrigin(origin, storage)) {
    const ask = options.ask ?? askNatively;
    const trusted = await ask(consoleTrustQuestion(origin, station.name));
    if (!trusted) return;
    addTrustedConsoleOrigin(origin, storage);
  }

  options.setOpeningConsoleId(id);
  try {
    await invoke('open_station_console', { id });
  } finally {
    options.setOpeningConsoleId(null);
  }
}
