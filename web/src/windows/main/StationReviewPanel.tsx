// The review page of the selected station: which station it is about, this machine's earlier
// review when there is one, and the form (rating stars, a short text, the submit button).
import type { SetStateAction } from 'react';
import { ArrowLeft, Send, Star } from 'lucide-react';
import { formatDateTime, stationTypeLabel } from '../../shared/format';
import type { LocalStationReviewRecord, Station } from '../../shared/records';
import { REVIEW_MAX_LENGTH, REVIEW_RATINGS, ratingLabel, type ReviewDraft } from './useStationReviews';

export interface StationReviewPanelProps {
  station: Station | undefined;
  submitting: boolean;
  submitError: string;
  draft: ReviewDraft;
  hasSubmitted: boolean;
  localReview: LocalStationReviewRecord | null;
  onDraftChange: (next: SetStateAction<ReviewDraft>) => void;
  onSubmit: () => void;
  onBack: () => void;
}

function StationBox({ station }: { station: Station | undefined }) {
  if (!station) {
    return (
      <div className="review-station rounded-xl border border-dashed border-gray-300 bg-gray-50 px-3 py-2.5 text-[11px] font-semibold text-gray-400">
        未找到当前中转站，请返回详情页重新进入。
      </div>
    );
  }
  return (
    <div className="review-station rounded-xl border border-primary-100 bg-primary-50/60 px-3 py-2.5">
      <div className="truncate text-xs font-bold text-gray-900">{station.name || station.baseUrl}</div>
      <div className="mt-0.5 text-[10px] break-all text-gray-500">{station.baseUrl}</div>
      <div className="mt-1 text-[10px] font-semibold text-primary-600">{stationTypeLabel(station.stationType)}</div>
    </div>
  );
}

function SubmittedBox({ review }: { review: LocalStationReviewRecord }) {
  return (
    <div className="review-submitted space-y-1 rounded-xl border border-emerald-200 bg-emerald-50 px-3 py-2.5 text-[11px] text-emerald-700">
      <div className="font-bold">本机已提交过该中转站评价</div>
      <div className="review-submitted-rating font-semibold">
        评分：{ratingLabel(review.rating)}
        <span className="ml-1 font-normal text-emerald-600">({review.rating} 星)</span>
      </div>
      <div className="review-submitted-content break-all text-emerald-800">{review.content}</div>
      <div className="review-submitted-time text-[10px] text-emerald-600">提交时间：{formatDateTime(review.submittedAt)}</div>
    </div>
  );
}

export function StationReviewPanel({
  station,
  submitting,
  submitError,
  draft,
  hasSubmitted,
  localReview,
  onDraftChange,
  onSubmit,
  onBack,
}: StationReviewPanelProps) {
  const buttonLabel = hasSubmitted ? '已提交' : submitting ? '提交中...' : '提交评价';
  return (
    <div className="review-panel h-full space-y-3 overflow-auto px-4 pb-4 scrollbar-hide stagger-children">
      <div>
        <button
          type="button"
          onClick={onBack}
          className="flex items-center gap-1 rounded-full bg-gray-100 px-3 py-1.5 text-[11px] font-bold text-gray-600 hover:bg-gray-200 interactive-bounce"
        >
          <ArrowLeft size={14} />
          返回站点
        </button>
      </div>
      <div className="review-card space-y-3 rounded-2xl border border-gray-100 bg-white p-4 shadow-sm">
        <h2 className="text-sm font-extrabold text-gray-900">提交当前中转站评价</h2>
        <StationBox station={station} />
        {localReview && <SubmittedBox review={localReview} />}

        <div className="space-y-1.5">
          <div className="text-[11px] font-bold text-gray-500">评分</div>
          <div className="flex items-center gap-1.5">
            {REVIEW_RATINGS.map((rating) => {
              const lit = rating <= draft.rating;
              const name = `${ratingLabel(rating)}（${rating} 星）`;
              return (
                <button
                  key={rating}
                  type="button"
                  aria-label={name}
                  title={name}
                  disabled={hasSubmitted}
                  data-lit={lit ? 'true' : 'false'}
                  onClick={() => onDraftChange((current) => ({ ...current, rating }))}
                  className={`review-star flex h-9 w-9 items-center justify-center rounded-full transition-colors disabled:opacity-45 ${
                    lit ? 'bg-amber-50 text-amber-400 shadow-[0_4px_12px_rgba(245,158,11,0.28)]' : 'bg-gray-100 text-gray-300 hover:text-amber-400'
                  }`}
                >
                  <Star size={22} strokeWidth={1.8} fill={lit ? 'currentColor' : 'none'} />
                </button>
              );
            })}
            <span className="review-rating-label ml-1 rounded-full bg-amber-100 px-2 py-0.5 text-[10px] font-bold text-amber-700">
              {ratingLabel(draft.rating)}
            </span>
          </div>
        </div>

        <div className="space-y-1.5">
          <label htmlFor="review-content" className="block text-[11px] font-bold text-gray-500">
            评价内容
          </label>
          <textarea
            id="review-content"
            name="reviewContent"
            rows={4}
            maxLength={REVIEW_MAX_LENGTH}
            disabled={hasSubmitted}
            placeholder="写一句简洁反馈，例如：稳定、响应快、价格合适。"
            value={draft.content}
            onChange={(event) => {
              const content = event.target.value;
              onDraftChange((current) => ({ ...current, content }));
            }}
            className="w-full resize-none rounded-xl border border-gray-200 bg-white px-3 py-2 text-xs text-gray-900 outline-none focus:border-primary-300 focus:ring-2 focus:ring-primary-100 disabled:bg-gray-50 disabled:text-gray-400"
          />
          <div className="flex items-center justify-between text-[10px] text-gray-400">
            <span>建议控制在 8-60 个字，突出核心体验。</span>
            <span className="review-counter tabular-nums">
              {draft.content.length}/{REVIEW_MAX_LENGTH}
            </span>
          </div>
        </div>

        {submitError && <div className="review-error text-[11px] font-bold text-red-500">{submitError}</div>}

        <div className="flex justify-end">
          <button
            type="button"
            onClick={onSubmit}
            disabled={submitting || !station || hasSubmitted}
            className="submit-review flex items-center gap-1.5 rounded-xl bg-primary-500 px-4 py-2 text-xs font-bold text-white interactive-bounce disabled:opacity-40"
          >
            <Send size={13} />
            {buttonLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
