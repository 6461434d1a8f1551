// States that the stored credentials are bound to this machine and shows a short identifier of it.
import { ShieldCheck } from 'lucide-react';
import { useEffect, useState } from 'react';
import { command } from '../../shared/bridge';
import { machineFingerprint } from './configTransfer';

export function LocalCredentialCard() {
  // null while computing, "" when the identifier could not be read.
  const [fingerprint, setFingerprint] = useState<string | null>(null);

  useEffect(() => {
    let active = true;
    command('get_machine_uuid')
      .then((id) => machineFingerprint(typeof id === 'string' ? id : ''))
      .catch(() => '')
      .then((value) => {
        if (active) setFingerprint(value);
      });
    return () => {
      active = false;
    };
  }, []);

  const shown = fingerprint === null ? '计算中…' : fingerprint || '读取失败';
  return (
    <div className="local-credential-card flex gap-3 rounded-2xl border border-emerald-200 bg-emerald-50/80 p-3 text-emerald-800">
      <div className="flex h-8 w-8 shrink-0 items-center justify-center rounded-xl bg-emerald-100 text-emerald-600">
        <ShieldCheck size={15} />
      </div>
      <div className="min-w-0 flex-1 space-y-1 text-[11px] leading-relaxed">
        <div className="text-xs font-bold">本地凭据安全</div>
        <p>账号、密码已与本机绑定加密，配置文件即使被复制到其它电脑也无法读取。</p>
        <div className="flex items-center justify-between gap-2 rounded-lg bg-white/70 px-2 py-1">
          <span className="font-semibold">本机标识</span>
          <span className="machine-fingerprint font-mono font-bold">{shown}</span>
        </div>
        <p>更换电脑或重装系统后请通过“导入配置”恢复数据。</p>
      </div>
    </div>
  );
}
