import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { applyMotionPreference, applyPlatformClass } from './platform';
import './styles.css';

// The start-up every page runs before its first render: the motion rule, the platform class,
// then the page in the element with id `rootId`.
export function mountPage(page: ReactNode, rootId = 'root') {
  applyMotionPreference();
  applyPlatformClass();
  const root = document.getElementById(rootId);
  if (!root) throw new Error(`page has no #${rootId} element`);
  createRoot(root).render(<StrictMode>{page}</StrictMode>);
}
