import { mountPage } from '../../shared/mountPage';
import { PlaceholderPage } from '../../shared/PlaceholderPage';

mountPage(<PlaceholderPage title="Quibrelle · 强制提醒" />);
