// The reviews of one station from this device: whether one was submitted already (matched by
// station id or by address), which hides the detail's "去评价" button.
import { useMemo } from 'react';
import { normalizeStationAddress } from '../../shared/format';
import type { LocalStationReviewRecord, Station } from '../../shared/records';

export function findLocalReview(station: Station | undefined, reviews: readonly LocalStationReviewRecord[]) {
  if (!station) return undefined;
  const address = normalizeStationAddress(station.baseUrl);
  return reviews.find(
    (review) => review.stationId === station.id || (address !== '' && normalizeStationAddress(review.baseUrl) === address),
  );
}

export function useStationReviews({ station, localStationReviews }: { station: Station | undefined; localStationReviews: readonly LocalStationReviewRecord[] }) {
  const localReview = useMemo(() => findLocalReview(station, localStationReviews), [station, localStationReviews]);
  return { localReview, hasSubmitted: localReview !== undefined };
}

export type StationReviews = ReturnType<typeof useStationReviews>;
