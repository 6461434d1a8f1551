// Small records for page tests; each takes the fields a case cares about.
import { defaultSettings, type AppData, type BalanceHistoryPoint, type BalanceSnapshot, type ModelUsageSummary, type Station } from '../shared/records';

export function station(fields: Partial<Station> & { id: string }): Station {
  return {
    name: `站点 ${fields.id}`,
    baseUrl: `https://${fields.id}.example.com`,
    cookie: '',
    newApiUser: '',
    authMode: 'manual',
    loginUsername: '',
    loginPassword: '',
    stationType: 'newapi',
    enabled: true,
    refreshIntervalSec: 180,
    lowBalanceThreshold: 5,
    changeThreshold: 2,
    createdAt: 1_700_000_000,
    updatedAt: 1_700_000_000,
    ...fields,
  };
}

export function snapshot(fields: Partial<BalanceSnapshot> & { stationId: string }): BalanceSnapshot {
  return {
    stationName: '',
    username: '',
    currentBalance: 10,
    historicalConsumption: 1,
    requestCount: 0,
    statsCount: 0,
    totalQuota: 0,
    totalTokens: 0,
    averageRpm: 0,
    averageTpm: 0,
    todayRequestCount: 0,
    todayTokens: 0,
    todayInputTokens: 0,
    todayOutputTokens: 0,
    todayActualCost: 0,
    todayCost: 0,
    averageResponseMs: 0,
    quotaPerUnit: 500000,
    currency: 'USD',
    models: [],
    fetchedAt: 1_700_000_000,
    status: 'success',
    ...fields,
  };
}

export function model(fields: Partial<ModelUsageSummary> & { modelName: string }): ModelUsageSummary {
  return { tokenUsed: 0, count: 0, quota: 0, quotaUsd: 0, ratio: 1, lastUsedAt: 0, ...fields };
}

export function point(stationId: string, fetchedAt: number, balance: number, currency = 'USD'): BalanceHistoryPoint {
  return { stationId, fetchedAt, balance, currency };
}

export function appData(fields: Partial<AppData> = {}): AppData {
  return {
    stations: [],
    settings: { ...defaultSettings },
    snapshots: [],
    securityNoticeAcknowledged: true,
    balanceHistory: [],
    localStationReviews: [],
    readForceReminderUpdatedAts: [],
    ...fields,
  };
}
