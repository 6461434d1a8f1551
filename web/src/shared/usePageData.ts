// The React side of PageData: one store per page, started while the page is mounted.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { PageData, type PageDataOptions, type PageDataView } from './pageData';

export function usePageData(options: () => PageDataOptions): PageDataView & { store: PageData } {
  const [store] = useState(() => new PageData(options()));
  const view = useSyncExternalStore(store.subscribe, store.current);
  useEffect(() => {
    store.start();
    return () => store.stop();
  }, [store]);
  return { ...view, store };
}
