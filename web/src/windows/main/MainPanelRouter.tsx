// Exactly one panel fills the content area: settings, else reviews, else a station's detail, else
// the overview.
import { Overview, type OverviewProps } from './Overview';
import { SettingsPanel, type SettingsPanelProps } from './SettingsPanel';
import { StationDetailPanel, type StationDetailPanelProps } from './StationDetailPanel';
import { StationReviewPanel, type StationReviewPanelProps } from './StationReviewPanel';

export interface MainPanelProps {
  showSettings: boolean;
  showReviews: boolean;
  settingsProps: SettingsPanelProps;
  reviewProps: StationReviewPanelProps;
  detailProps: StationDetailPanelProps | null;
  overviewProps: OverviewProps;
}

export function MainPanelRouter({ showSettings, showReviews, settingsProps, reviewProps, detailProps, overviewProps }: MainPanelProps) {
  if (showSettings) return <SettingsPanel {...settingsProps} />;
  if (showReviews) return <StationReviewPanel {...reviewProps} />;
  if (detailProps) return <StationDetailPanel {...detailProps} />;
  return <Overview {...overviewProps} />;
}
