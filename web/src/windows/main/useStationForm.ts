// The station editor's state: the draft station, add or edit, the tab, the detected kind of a relay
// address, and saving (add or update, then an immediate refresh of that station).
import { useCallback, useMemo, useRef, useState, type Dispatch, type SetStateAction } from 'react';
import { command, errorText } from '../../shared/bridge';
import { buildConfig } from '../../shared/buildConfig';
import { createStationDraft, normalizeStationAddress } from '../../shared/format';
import type { AppData, Station } from '../../shared/records';

export type FormTab = 'relay' | 'provider';
export type DetectedType = 'idle' | 'newapi' | 'sub2api' | 'unsupported' | 'unknown';

export const INVALID_ADDRESS_MESSAGE = '请输入合法的站点地址，仅支持 http 或 https 域名。';

// How a detection reply's type is shown; exact and case-sensitive.
export function classifyDetectedType(type: string): DetectedType {
  if (type === 'sub2api') return 'sub2api';
  if (type === 'newapi') return 'newapi';
  if (type === '' || type === 'unknown') return 'unknown';
  return 'unsupported';
}

export interface DraftFlags {
  isSub2ApiDraft: boolean;
  isDeepSeekDraft: boolean;
  submitDisabled: boolean;
  submitLabel: string;
}

export function draftFlags(draft: Station, formSaving: boolean): DraftFlags {
  const type = draft.stationType;
  const login = draft.authMode === 'login';
  const submitDisabled =
    formSaving ||
    type === '' ||
    (type !== 'deepseek' && draft.baseUrl === '') ||
    (login && (draft.loginUsername === '' || draft.loginPassword === '')) ||
    (!login && type === 'deepseek' && draft.cookie.trim() === '') ||
    (!login && type === 'sub2api' && draft.cookie === '') ||
    (!login && type !== 'deepseek' && type !== 'sub2api' && (draft.cookie === '' || draft.newApiUser === ''));
  const submitLabel = formSaving ? '登录并保存中...' : login ? '登录并开始监控' : '保存并开始监控';
  return { isSub2ApiDraft: type === 'sub2api', isDeepSeekDraft: type === 'deepseek', submitDisabled, submitLabel };
}

export function useStationDraftFlags(draft: Station, formSaving: boolean): DraftFlags {
  return useMemo(() => draftFlags(draft, formSaving), [draft, formSaving]);
}

// A blank name becomes "DeepSeek" for DeepSeek, else the host without its port and without the
// first "api." in it.
export function stationNameFor(draft: Station, address: string): string {
  const name = draft.name.trim();
  if (name) return name;
  if (draft.stationType === 'deepseek') return 'DeepSeek';
  return new URL(address).hostname.replace('api.', '');
}

const clearedCredentials = { authMode: 'login', cookie: '', newApiUser: '', loginUsername: '', loginPassword: '' } as const;

export interface StationFormInput {
  setData: (data: AppData) => void;
  onRefreshStation: (id: string) => Promise<void>;
}

export function useStationForm({ setData, onRefreshStation }: StationFormInput) {
  const [draft, setDraft] = useState<Station>(createStationDraft);
  const [editingId, setEditingId] = useState<string | null>(null);
  const [showForm, setShowForm] = useState(false);
  const [formTab, setFormTabState] = useState<FormTab>('relay');
  const [detectingType, setDetectingType] = useState(false);
  const [detectedType, setDetectedType] = useState<DetectedType>('idle');
  const [unsupportedDetectedType, setUnsupportedDetectedType] = useState('');
  const [formSaving, setFormSaving] = useState(false);
  const [formError, setFormError] = useState('');
  const stateRef = useRef({ draft, editingId });
  stateRef.current = { draft, editingId };

  const open = useCallback((next: Station, id: string | null, tab: FormTab) => {
    setDraft(next);
    setEditingId(id);
    setFormTabState(tab);
    setDetectedType('idle');
    setUnsupportedDetectedType('');
    setFormError('');
    setShowForm(true);
  }, []);

  const addStation = useCallback(() => open(createStationDraft(), null, 'relay'), [open]);
  const editStation = useCallback(
    (station: Station) =>
      open({ ...createStationDraft(), ...station }, station.id, station.stationType === 'deepseek' ? 'provider' : 'relay'),
    [open],
  );
  const resetFormView = useCallback(() => {
    setEditingId(null);
    setShowForm(false);
  }, []);

  // A click on a tab resets the form for that kind, even on the tab already selected.
  const setFormTab = useCallback((tab: FormTab) => {
    setFormTabState(tab);
    setDetectedType('idle');
    setUnsupportedDetectedType('');
    setDraft((current) =>
      tab === 'relay'
        ? { ...current, ...clearedCredentials, stationType: '', baseUrl: '' }
        : { ...current, ...clearedCredentials, stationType: 'deepseek', baseUrl: buildConfig.deepseekPlatformOrigin },
    );
  }, []);

  const detectStationType = useCallback(async (address: string) => {
    const normalized = normalizeStationAddress(address);
    if (!normalized) {
      setDetectedType('idle');
      setUnsupportedDetectedType('');
      setDraft((current) => ({ ...current, baseUrl: '', stationType: '' }));
      return;
    }
    setDetectingType(true);
    try {
      const reply = await command('detect_station_type', { baseUrl: normalized });
      const type = typeof reply?.stationType === 'string' ? reply.stationType.trim() : '';
      const detected = classifyDetectedType(type);
      setDetectedType(detected);
      setUnsupportedDetectedType(detected === 'unsupported' ? type : '');
      setDraft((current) => ({
        ...current,
        baseUrl: normalized,
        stationType: detected === 'newapi' || detected === 'sub2api' ? detected : '',
        ...(detected === 'sub2api' ? { cookie: '', newApiUser: '' } : {}),
      }));
    } catch (error) {
      console.error('[useStationForm] detect_station_type failed:', error);
      setDetectedType('unknown');
      setUnsupportedDetectedType('');
      setDraft((current) => ({ ...current, baseUrl: normalized, stationType: '' }));
    } finally {
      setDetectingType(false);
    }
  }, []);

  const saveStation = useCallback(async () => {
    const { draft: current, editingId: id } = stateRef.current;
    setFormError('');
    setFormSaving(true);
    try {
      const address = normalizeStationAddress(current.baseUrl);
      if (!address) throw INVALID_ADDRESS_MESSAGE;
      const station: Station = { ...current, baseUrl: address, name: stationNameFor(current, address) };
      const reply = id ? await command('update_station', { station }) : await command('add_station', { station });
      setData(reply);
      setShowForm(false);
      setEditingId(null);
      setDraft(createStationDraft());
      const refreshId = id ?? reply.stations[reply.stations.length - 1]?.id;
      if (refreshId) await onRefreshStation(refreshId);
    } catch (error) {
      setFormError(errorText(error));
    } finally {
      setFormSaving(false);
    }
  }, [setData, onRefreshStation]);

  return {
    draft,
    setDraft: setDraft as Dispatch<SetStateAction<Station>>,
    editingId,
    setEditingId,
    showForm,
    setShowForm,
    formTab,
    setFormTab,
    detectingType,
    detectedType,
    setDetectedType,
    unsupportedDetectedType,
    formSaving,
    formError,
    addStation,
    editStation,
    resetFormView,
    detectStationType,
    saveStation,
  };
}

export type StationForm = ReturnType<typeof useStationForm>;

// The dialog's properties; the callbacks and the object stay the same while their inputs do.
export function useStationFormLayer(form: StationForm) {
  const { setShowForm, saveStation, detectStationType } = form;
  const onClose = useCallback(() => setShowForm(false), [setShowForm]);
  const onSave = useCallback(() => void saveStation(), [saveStation]);
  const onDetectStationType = useCallback((address: string) => void detectStationType(address), [detectStationType]);
  return useMemo(
    () => ({
      showForm: form.showForm,
      draft: form.draft,
      editingId: form.editingId,
      formTab: form.formTab,
      setFormTab: form.setFormTab,
      detectingType: form.detectingType,
      detectedType: form.detectedType,
      unsupportedDetectedType: form.unsupportedDetectedType,
      setDetectedType: form.setDetectedType,
      setDraft: form.setDraft,
      formError: form.formError,
      formSaving: form.formSaving,
      onClose,
      onSave,
      onDetectStationType,
    }),
    [
      form.showForm,
      form.draft,
      form.editingId,
      form.formTab,
      form.setFormTab,
      form.detectingType,
      form.detectedType,
      form.unsupportedDetectedType,
      form.setDetectedType,
      form.setDraft,
      form.formError,
      form.formSaving,
      onClose,
      onSave,
      onDetectStationType,
    ],
  );
}

export type StationFormLayerProps = ReturnType<typeof useStationFormLayer>;
