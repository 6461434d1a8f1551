// The dialog in which a station is added (relay address with detection, or the DeepSeek provider)
// or edited, with account login or manual credentials.
import type { Dispatch, ReactNode, SetStateAction } from 'react';
import { X } from 'lucide-react';
import { normalizeStationAddress, stationTypeLabel } from '../../shared/format';
import type { Station } from '../../shared/records';
import { NumberInput, numberFromField } from './NumberInput';
import { useStationDraftFlags, type DetectedType, type StationFormLayerProps } from './useStationForm';

type SetDraft = Dispatch<SetStateAction<Station>>;

const fieldClass =
  'w-full rounded-xl border border-gray-200 bg-white px-3 py-2 text-xs text-gray-900 outline-none focus:border-primary-300 focus:ring-2 focus:ring-primary-100';

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-[11px] font-bold text-gray-500">{label}</span>
      {children}
    </label>
  );
}

function Hint({ tone, children }: { tone: 'primary' | 'red' | 'amber'; children: ReactNode }) {
  const colours = {
    primary: 'border-primary-100 bg-primary-50 text-primary-600',
    red: 'border-red-200 bg-red-50 text-red-600',
    amber: 'border-amber-200 bg-amber-50 text-amber-700',
  }[tone];
  return <div className={`editor-hint rounded-xl border px-3 py-2 text-[11px] font-semibold ${colours}`} data-tone={tone}>{children}</div>;
}

function Segmented<T extends string>({ options, value, onSelect, name }: { options: Array<[T, string]>; value: T; onSelect: (value: T) => void; name: string }) {
  return (
    <div className="grid grid-cols-2 gap-1 rounded-xl bg-gray-100 p-1" role="group" aria-label={name}>
      {options.map(([key, label]) => (
        <button
          key={key}
          type="button"
          aria-pressed={value === key}
          onClick={() => onSelect(key)}
          className={`rounded-lg px-2 py-1.5 text-xs font-bold ${value === key ? 'bg-white text-primary-600 shadow-sm' : 'text-gray-500'}`}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

export const detectionBadges: Record<DetectedType | 'detecting', [string, string]> = {
  detecting: ['识别中...', 'bg-white border-gray-200 text-gray-400'],
  sub2api: ['Sub2API', 'bg-primary-50 border-primary-200 text-primary-600'],
  newapi: ['NewAPI', 'bg-emerald-50 border-emerald-200 text-emerald-600'],
  unsupported: ['暂不支持', 'bg-amber-50 border-amber-200 text-amber-700'],
  unknown: ['未知', 'bg-red-50 border-red-200 text-red-600'],
  idle: ['--', 'bg-white border-gray-200 text-gray-400'],
};

function Badge({ text, className }: { text: string; className: string }) {
  return <span className={`detection-badge rounded-lg border px-2 py-0.5 text-[11px] font-bold ${className}`}>{text}</span>;
}

function Row({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between">
      <span className="text-[11px] font-bold text-gray-500">{label}</span>
      {children}
    </div>
  );
}

// A name as code: the monospace face on a light tint, as the page shows names the site uses.
function Code({ children }: { children: ReactNode }) {
  return <code className="rounded bg-primary-100/70 px-1 font-mono">{children}</code>;
}

function CredentialFields({ draft, setDraft }: { draft: Station; setDraft: SetDraft }) {
  const set = (key: keyof Station) => (event: { target: { value: string } }) => {
    const value = event.target.value;
    setDraft((current) => ({ ...current, [key]: value }));
  };
  const text = (label: string, key: 'loginUsername' | 'newApiUser', type = 'text') => (
    <Field label={label}>
      <input name={key} type={type} className={fieldClass} value={draft[key]} onChange={set(key)} />
    </Field>
  );
  const password = (
    <Field label="登录密码">
      <input name="loginPassword" type="password" className={fieldClass} value={draft.loginPassword} onChange={set('loginPassword')} />
    </Field>
  );
  const area = (label: string) => (
    <Field label={label}>
      <textarea name="cookie" rows={4} className={`${fieldClass} resize-y font-mono`} value={draft.cookie} onChange={set('cookie')} />
    </Field>
  );
  const type = draft.stationType;
  if (draft.authMode === 'login') {
    const [userLabel, hint] =
      type === 'sub2api'
        ? ['登录邮箱', '保存时会自动登录获取 Bearer Token，后续令牌失效时会自动重登。']
        : type === 'deepseek'
          ? ['手机号/邮箱', '保存时会自动登录获取 Token，用于查询余额，令牌失效会自动重登。']
          : [
              '登录账号',
              <>
                保存时会自动登录获取 <Code>cookie</Code> 和 <Code>new_api_user</Code>，后续 cookie 失效也会自动重登。
              </>,
            ];
    return (
      <>
        {text(userLabel, 'loginUsername')}
        {password}
        <Hint tone="primary">{hint}</Hint>
      </>
    );
  }
  if (type === 'sub2api') return area('Bearer Token');
  if (type === 'deepseek') return area('API Key / Token');
  return (
    <>
      {text('new-api-user', 'newApiUser')}
      {area('Cookie')}
    </>
  );
}

export function StationEditorModal(props: StationFormLayerProps) {
  const { draft, setDraft, editingId, formTab, setFormTab, detectingType, detectedType, unsupportedDetectedType, formError, formSaving } = props;
  const { submitDisabled, submitLabel, isDeepSeekDraft } = useStationDraftFlags(draft, formSaving);
  const editing = editingId !== null;
  const relay = !editing && formTab === 'relay';
  const showAddress = editing || relay;
  const showCredentials = editing || formTab === 'provider' || detectedType === 'newapi' || detectedType === 'sub2api';
  const [badgeText, badgeClass] = detectionBadges[detectingType ? 'detecting' : detectedType];
  const threshold = (key: 'lowBalanceThreshold' | 'changeThreshold', label: string) => (
    <Field label={label}>
      <NumberInput
        name={key}
        className={fieldClass}
        value={draft[key]}
        onText={(text) => {
          const value = numberFromField(text);
          setDraft((current) => ({ ...current, [key]: value }));
        }}
      />
    </Field>
  );

  return (
    <div className="station-editor fixed inset-0 z-50 flex items-center justify-center bg-black/20 p-4 backdrop-blur-md animate-fade-up">
      <div className="flex max-h-full w-full max-w-[360px] flex-col gap-3 overflow-y-auto rounded-2xl border border-gray-100 bg-white p-5 shadow-2xl animate-pop-in stagger-children scrollbar-hide">
        <div className="flex items-center justify-between">
          <h2 className="text-base font-extrabold text-gray-900">{editing ? '编辑中转站' : '添加中转站'}</h2>
          <button type="button" aria-label="关闭" onClick={props.onClose} className="flex h-7 w-7 items-center justify-center rounded-lg bg-gray-100 text-gray-500 hover:bg-gray-200">
            <X size={14} />
          </button>
        </div>
        {!editing && (
          <Segmented name="站点种类" options={[['relay', '中转站'], ['provider', '服务商']]} value={formTab} onSelect={setFormTab} />
        )}
        {editing && (
          <Row label="站点类型">
            <Badge text={stationTypeLabel(draft.stationType)} className="bg-primary-50 border-primary-200 text-primary-600" />
          </Row>
        )}
        {showAddress && (
          <div className="flex flex-col gap-2">
            <Field label="地址 URL">
              <input
                name="baseUrl"
                type="text"
                className={fieldClass}
                value={draft.baseUrl}
                onChange={(event) => {
                  const value = event.target.value;
                  setDraft((current) => (editing ? { ...current, baseUrl: value } : { ...current, baseUrl: value, stationType: '' }));
                  if (!editing) props.setDetectedType('idle');
                }}
                onBlur={(event) => {
                  // The field shows the normalised address at once; the detection answers later.
                  const value = event.target.value;
                  setDraft((current) => ({ ...current, baseUrl: normalizeStationAddress(value) }));
                  if (!editing) props.onDetectStationType(value);
                }}
              />
            </Field>
            {relay && (
              <>
                <Row label="识别结果">
                  <Badge text={badgeText} className={badgeClass} />
                </Row>
                {!detectingType && detectedType === 'idle' && draft.baseUrl.trim() !== '' && (
                  <Hint tone="primary">输入地址后会自动识别站点类型；识别成功后才会显示登录/凭证填写项。</Hint>
                )}
                {detectedType === 'unknown' && (
                  <Hint tone="red">无法识别站点类型，请确认输入的是 NewAPI 或 Sub2API 的控制台域名（只填到域名即可）。</Hint>
                )}
                {detectedType === 'unsupported' && (
                  <Hint tone="amber">已识别到站点类型「{unsupportedDetectedType}」，但当前客户端暂不支持该类型，请升级客户端。</Hint>
                )}
              </>
            )}
          </div>
        )}
        {!editing && formTab === 'provider' && (
          <Row label="服务商">
            <Badge text="DeepSeek" className="bg-primary-50 border-primary-200 text-primary-600" />
          </Row>
        )}
        {showCredentials && (
          <>
            <Segmented
              name="认证方式"
              options={[['login', '账号密码'], ['manual', isDeepSeekDraft ? 'API Key / Token' : '手动凭证']]}
              value={draft.authMode === 'login' ? 'login' : 'manual'}
              onSelect={(mode) => setDraft((current) => ({ ...current, authMode: mode }))}
            />
            <CredentialFields draft={draft} setDraft={setDraft} />
          </>
        )}
        <div className="grid grid-cols-2 gap-2">
          {threshold('lowBalanceThreshold', '低余额阈值')}
          {threshold('changeThreshold', '变动阈值')}
        </div>
        {formError !== '' && (
          <div className="editor-error rounded-xl border border-red-200 bg-red-50 px-3 py-2 text-[11px] font-semibold whitespace-pre-line text-red-600">
            {formError}
          </div>
        )}
        <button
          type="button"
          disabled={submitDisabled}
          onClick={props.onSave}
          className="save-station w-full rounded-xl bg-primary-500 py-2.5 text-xs font-bold text-white interactive-bounce disabled:opacity-40"
        >
          {submitLabel}
        </button>
      </div>
    </div>
  );
}

export function StationEditorLayer(props: StationFormLayerProps) {
  return props.showForm ? <StationEditorModal {...props} /> : null;
}
