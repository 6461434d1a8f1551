// A window's page until its real content arrives: the window's title, the app version and one
// value fetched from the core, which shows that the road page → bridge → core → reply works.
import { useEffect, useState } from 'react';
import { Fingerprint } from 'lucide-react';
import { invoke, errorText } from './bridge';
import { buildConfig } from './buildConfig';

type LiveValue = { state: 'loading' } | { state: 'ready'; text: string } | { state: 'failed'; text: string };

export function PlaceholderPage({ title }: { title: string }) {
  const [live, setLive] = useState<LiveValue>({ state: 'loading' });

  useEffect(() => {
    let current = true;
    invoke<string>('get_machine_uuid').then(
      (uuid) => current && setLive({ state: 'ready', text: String(uuid) }),
      (error) => current && setLive({ state: 'failed', text: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <main className="m-2 rounded-xl bg-white/90 p-3 font-sans text-slate-800 shadow-lg">
      <h1 className="text-sm font-semibold">{title}</h1>
      <p className="mt-1 text-xs text-slate-500">v{buildConfig.version}</p>
      <p className="mt-2 flex items-center gap-1 text-xs">
        <Fingerprint className="h-3.5 w-3.5 shrink-0 text-primary-500" aria-hidden="true" />
        <span
          id="live-value"
          className="font-mono break-all"
          data-ready={live.state === 'ready' ? '1' : undefined}
          data-error={live.state === 'failed' ? '1' : undefined}
        >
          {live.state === 'loading' ? '…' : live.text}
        </span>
      </p>
    </main>
  );
}
