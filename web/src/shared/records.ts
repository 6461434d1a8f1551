// The records the core sends and takes, as the pages see them (credential fields in plain text).
// Keys are the core's camelCase keys; optional fields may be missing from a reply.

export type StationType = 'newapi' | 'sub2api' | 'deepseek';
export type AuthMode = 'login' | 'manual';

export interface Station {
  id: string;
  name: string;
  baseUrl: string;
  cookie: string;
  newApiUser: string;
  authMode: AuthMode | string;
  loginUsername: string;
  loginPassword: string;
  // Empty only in an editor draft whose kind is not known yet.
  stationType: StationType | '';
  enabled: boolean;
  refreshIntervalSec: number;
  lowBalanceThreshold: number;
  changeThreshold: number;
  createdAt: number;
  updatedAt: number;
}

export interface ModelUsageSummary {
  modelName: string;
  tokenUsed: number;
  count: number;
  quota: number;
  quotaUsd: number;
  ratio: number;
  lastUsedAt: number;
}

export interface BalanceSnapshot {
  stationId: string;
  stationName: string;
  username: string;
  currentBalance: number;
  historicalConsumption: number;
  requestCount: number;
  statsCount: number;
  totalQuota: number;
  totalTokens: number;
  averageRpm: number;
  averageTpm: number;
  todayRequestCount: number;
  todayTokens: number;
  todayInputTokens: number;
  todayOutputTokens: number;
  todayActualCost: number;
  todayCost: number;
  averageResponseMs: number;
  quotaPerUnit: number;
  currency: string;
  models?: ModelUsageSummary[] | null;
  fetchedAt: number;
  status: 'success' | 'failed' | string;
  errorMessage?: string | null;
  apiStationName?: string | null;
}

export interface BalanceHistoryPoint {
  stationId: string;
  currency: string;
  balance: number;
  fetchedAt: number;
}

export interface AppSettings {
  globalRefreshIntervalSec: number;
  alwaysOnTop: boolean;
  autoLaunchEnabled: boolean;
  widgetEnabled: boolean;
  widgetAutoHideEnabled: boolean;
  lowBalancePopupEnabled: boolean;
  opacity: number;
  statsRangeHours: number;
  defaultTime: string;
  refreshConcurrency: number;
  androidBackgroundRefreshEnabled: boolean;
  androidLowBalanceNotificationEnabled: boolean;
  androidForceReminderNotificationEnabled: boolean;
}

export interface LocalStationReviewRecord {
  stationId: string;
  stationName: string;
  baseUrl: string;
  stationType: string;
  rating: number;
  content: string;
  submittedAt: number;
}

export interface AppData {
  stations: Station[];
  settings: AppSettings;
  snapshots: BalanceSnapshot[];
  securityNoticeAcknowledged: boolean;
  balanceHistory: BalanceHistoryPoint[];
  localStationReviews: LocalStationReviewRecord[];
  readForceReminderUpdatedAts: string[];
}

export interface AppDataImport {
  stations: Station[];
  settings: AppSettings;
  localStationReviews: LocalStationReviewRecord[];
}

export interface PersistenceNotice {
  level: 'error' | 'warning';
  message: string;
}

export interface UpdateWindowPayload {
  mode: string;
  currentVersion: string;
  latestVersion: string;
  minSupportedVersion: string;
  notes: string[];
  primaryUpdateLink: string;
  fallbackUpdateLink?: string | null;
  errorMessage?: string | null;
}

export interface ForceReminderPayload {
  content: string;
  mode: string;
  type: string;
  updatedAt?: string | null;
}

export interface LowBalanceAlertItem {
  stationId: string;
  stationName: string;
  currentBalance: number;
  threshold: number;
  currency: string;
}

export interface LowBalanceAlertPayload {
  items: LowBalanceAlertItem[];
  totalCount: number;
}

export interface DetectStationTypeResult {
  stationType: string;
  label: string;
  minClientVersion?: string | null;
}

export interface SaveStationReviewRecordInput {
  stationId: string;
  stationName: string;
  stationType: string;
  baseUrl: string;
  rating: number;
  content: string;
}

export interface NewApiLoginInput {
  baseUrl: string;
  username: string;
  password: string;
}

export interface NewApiLoginOutput {
  cookie: string;
  newApiUser: string;
  username: string;
}

export const defaultSettings: Readonly<AppSettings> = Object.freeze({
  globalRefreshIntervalSec: 180,
  alwaysOnTop: true,
  autoLaunchEnabled: true,
  widgetEnabled: true,
  widgetAutoHideEnabled: false,
  lowBalancePopupEnabled: false,
  opacity: 0.82,
  statsRangeHours: 25,
  defaultTime: 'hour',
  refreshConcurrency: 3,
  androidBackgroundRefreshEnabled: true,
  androidLowBalanceNotificationEnabled: true,
  androidForceReminderNotificationEnabled: true,
});

// What a page holds before its first successful load.
export const emptyAppData: Readonly<AppData> = Object.freeze({
  stations: [],
  settings: defaultSettings,
  snapshots: [],
  securityNoticeAcknowledged: false,
  balanceHistory: [],
  localStationReviews: [],
  readForceReminderUpdatedAts: [],
}) as AppData;
