// This machine's review of the selected station: the form's draft, the checks before anything is
// sent, the submission to the vendor service, and the local record that marks the station as
// reviewed (matched by station id or by the exact address), after which the form stays closed.
import { useCallback, useMemo, useRef, useState, type SetStateAction } from 'react';
import { command, errorText } from '../../shared/bridge';
import type { AppData, LocalStationReviewRecord, Station } from '../../shared/records';
import { submitStationReview } from './stationReviewClient';

export const REVIEW_MIN_LENGTH = 4;
export const REVIEW_MAX_LENGTH = 120;
export const REVIEW_RATINGS = [1, 2, 3, 4, 5] as const;

const RATING_LABELS: Record<number, string> = { 1: '拉完了', 2: 'NPC', 3: '人上人', 4: '顶级', 5: '夯爆了' };

export function ratingLabel(rating: number): string {
  return RATING_LABELS[rating] ?? `${rating} 星`;
}

export interface ReviewDraft {
  rating: number;
  content: string;
}

const freshDraft = (): ReviewDraft => ({ rating: 5, content: '' });

export const REVIEW_MESSAGES = {
  noStation: '未找到当前中转站，无法提交评价。',
  alreadySubmitted: '当前设备已经提交过该中转站评价，不能重复提交。',
  noAddress: '当前中转站缺少地址，无法提交评价。',
  tooShort: '评价内容至少需要 4 个字符。',
  tooLong: '评价内容请控制在 120 个字符以内。',
} as const;

export function findLocalReview(
  station: Station | undefined,
  reviews: readonly LocalStationReviewRecord[],
): LocalStationReviewRecord | null {
  if (!station) return null;
  return reviews.find((review) => review.stationId === station.id || review.baseUrl === station.baseUrl) ?? null;
}

export interface PreparedReview {
  stationName: string;
  baseUrl: string;
  stationType: string;
  rating: number;
  content: string;
}

// The review as it is sent, or the message of the first check it fails. Lengths are UTF-16 code
// units, as the text area counts them.
export function prepareReview(
  station: Station | undefined,
  localReview: LocalStationReviewRecord | null,
  draft: ReviewDraft,
): { review: PreparedReview } | { error: string } {
  if (!station) return { error: REVIEW_MESSAGES.noStation };
  if (localReview) return { error: REVIEW_MESSAGES.alreadySubmitted };
  const baseUrl = station.baseUrl.trim();
  const review: PreparedReview = {
    stationName: station.name.trim() || baseUrl,
    baseUrl,
    stationType: station.stationType.trim() || 'newapi',
    rating: draft.rating,
    content: draft.content.trim(),
  };
  if (!review.baseUrl) return { error: REVIEW_MESSAGES.noAddress };
  if (review.content.length < REVIEW_MIN_LENGTH) return { error: REVIEW_MESSAGES.tooShort };
  if (review.content.length > REVIEW_MAX_LENGTH) return { error: REVIEW_MESSAGES.tooLong };
  return { review };
}

export interface UseStationReviewsInput {
  station: Station | undefined;
  localStationReviews: readonly LocalStationReviewRecord[];
  onLocalReviewSaved: (data: AppData) => void;
}

export function useStationReviews({ station, localStationReviews, onLocalReviewSaved }: UseStationReviewsInput) {
  const [draft, setDraftState] = useState<ReviewDraft>(freshDraft);
  const [submitting, setSubmitting] = useState(false);
  const [submitError, setSubmitError] = useState('');
  const running = useRef(false);

  // A new selection (another station or none) starts from a fresh draft without an error.
  const stationId = station?.id;
  const [draftFor, setDraftFor] = useState(stationId);
  if (draftFor !== stationId) {
    setDraftFor(stationId);
    setDraftState(freshDraft());
    setSubmitError('');
  }

  const localReview = useMemo(() => findLocalReview(station, localStationReviews), [station, localStationReviews]);
  const setDraft = useCallback((next: SetStateAction<ReviewDraft>) => setDraftState(next), []);

  const submitReview = useCallback(async (): Promise<boolean> => {
    // One submission at a time, even when two presses arrive before the button is disabled.
    if (running.current) return false;
    const prepared = prepareReview(station, localReview, draft);
    if ('error' in prepared) {
      setSubmitError(prepared.error);
      return false;
    }
    const { review } = prepared;
    running.current = true;
    setSubmitting(true);
    setSubmitError('');
    try {
      await submitStationReview(review);
      const data = await command('save_station_review_record', { input: { stationId: station!.id, ...review } });
      onLocalReviewSaved(data);
      setDraftState(freshDraft());
      return true;
    } catch (error) {
      setSubmitError(errorText(error));
      return false;
    } finally {
      running.current = false;
      setSubmitting(false);
    }
  }, [station, localReview, draft, onLocalReviewSaved]);

  return {
    submitting,
    submitError,
    draft,
    setDraft,
    submitReview,
    localReview,
    hasSubmitted: localReview !== null,
  };
}

export type StationReviews = ReturnType<typeof useStationReviews>;
