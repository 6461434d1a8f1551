import { mountPage } from '../../shared/mountPage';
import { PlaceholderPage } from '../../shared/PlaceholderPage';

mountPage(<PlaceholderPage title="Quibrelle · 更新提醒" />);
