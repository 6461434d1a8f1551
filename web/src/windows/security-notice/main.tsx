import { mountPage } from '../../shared/mountPage';
import { PlaceholderPage } from '../../shared/PlaceholderPage';

mountPage(<PlaceholderPage title="Quibrelle · 数据安全提示" />);
