// Sends one station review to the vendor service, with the client identity after the review's own
// keys. The reply's `data` is handed back; every failure is one readable message.
import { getPlatformName } from '../../shared/platform';
import {
  DEFAULT_TIMEOUT_MS,
  clientVersion,
  failureText,
  machineIdentifier,
  vendorAddress,
  vendorFetch,
} from '../../shared/vendorRequest';

export const REVIEW_SUBMIT_PATH = '/public/review-submit';
const TIMEOUT_MESSAGE = '连接评价服务超时，请稍后重试。';
const FAILED_MESSAGE = '无法连接评价服务，请稍后重试。';

export interface StationReviewSubmission {
  stationName: string;
  baseUrl: string;
  stationType: string;
  rating: number;
  content: string;
}

// The text of a refusal: the reply's own `error`, else the status.
async function refusalText(response: { status: number; text(): Promise<string> }): Promise<string> {
  const text = await response.text();
  let body: unknown = null;
  try {
    body = JSON.parse(text);
  } catch {
    // A reply that is not JSON carries no message of its own.
  }
  const error = body && typeof body === 'object' && !Array.isArray(body) ? (body as { error?: unknown }).error : undefined;
  if (error !== undefined && error !== null && String(error) !== '') return String(error);
  return `提交评价失败：HTTP ${response.status}`;
}

export async function submitStationReview(review: StationReviewSubmission): Promise<unknown> {
  const version = await clientVersion();
  const machineUuid = (await machineIdentifier()).trim();
  const body = { ...review, clientVersion: version, source: getPlatformName(), machineUuid };
  try {
    const response = await vendorFetch(vendorAddress(REVIEW_SUBMIT_PATH), {
      refusedMessage: FAILED_MESSAGE,
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json' },
      body: JSON.stringify(body),
      timeoutMs: DEFAULT_TIMEOUT_MS,
      timeoutMessage: TIMEOUT_MESSAGE,
    });
    if (response.status < 200 || response.status > 299) throw new Error(await refusalText(response));
    const reply = await response.json();
    if (reply === null) throw new Error('评价服务的回复为空');
    return typeof reply === 'object' ? (reply as { data?: unknown }).data : undefined;
  } catch (error) {
    throw new Error(failureText(error).trim() || FAILED_MESSAGE);
  }
}
