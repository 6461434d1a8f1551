// A station's review page: the station it is about and the way back to its detail.
import { ArrowLeft } from 'lucide-react';
import type { LocalStationReviewRecord, Station } from '../../shared/records';

export interface StationReviewPanelProps {
  station: Station | undefined;
  localReview: LocalStationReviewRecord | undefined;
  onBack: () => void;
}

export function StationReviewPanel({ station, localReview, onBack }: StationReviewPanelProps) {
  return (
    <div className="review-panel h-full space-y-3 overflow-auto px-4 pb-4 scrollbar-hide">
      <button type="button" onClick={onBack} className="flex items-center gap-1 rounded-full bg-gray-100 px-3 py-1.5 text-[11px] font-bold text-gray-600">
        <ArrowLeft size={14} />
        返回
      </button>
      <div className="rounded-2xl border border-gray-100 bg-white p-4 text-xs text-gray-600 shadow-sm">
        {station?.name}
        {localReview && <p className="mt-2 text-gray-400">{localReview.content}</p>}
      </div>
    </div>
  );
}
