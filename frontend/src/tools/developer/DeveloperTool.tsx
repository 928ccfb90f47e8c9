import { Check, Clock, Copy, Download, Eraser, Hash, ImageUp, KeyRound, Link, RotateCcw, ShieldCheck, WandSparkles } from 'lucide-react';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { is_desktop, random_uuid, save_dialog, write_file } from '../../ipc';
import { useLanguage } from '../../i18n/LanguageProvider';
import type { ToolPageProps } from '../../shell/tool-pages';
import {
  bytes_to_base64,
  check_image_file,
  code_text,
  convert_timestamp,
  data_url_bytes,
  DECODE_FAILED,
  decode_image_base64,
  decode_jwt,
  digest_hex,
  download_name,
  format_local_time,
  HASH_ALGORITHMS,
  HASH_UNSUPPORTED,
  type CodingMode,
  type Direction,
  type HashAlgorithm,
} from './codec';
import './developer.css';

type Tab = 'jwt' | 'encoding' | 'timestamp' | 'hash' | 'uuid';
type Translate = (key: string, ...args: unknown[]) => string;

const now_seconds = () => String(Math.floor(Date.now() / 1000));

function ResultBlock({ title, value, onCopy, t }: { title: string; value: string; onCopy: (value: string) => void; t: Translate }) {
  return (
    <div className="result-block">
      <div className="result-block-head">
        <span>{title}</span>
        <button type="button" className="icon-button" title={t('复制 {0}', title)} aria-label={t('复制 {0}', title)} onClick={() => onCopy(value)}>
          <Copy size={14} aria-hidden="true" />
        </button>
      </div>
      <pre className="result-block-body">{value || t('等待 JWT 内容')}</pre>
    </div>
  );
}

function PanelHeading({ title, description, action }: { title: string; description: string; action?: ReactNode }) {
  return (
    <div className="panel-heading">
      <div>
        <h2>{title}</h2>
        <p>{description}</p>
      </div>
      {action}
    </div>
  );
}

export function DeveloperTool({ accountAction }: ToolPageProps) {
  const { t, locale } = useLanguage();
  const [tab, set_tab] = useState<Tab>('jwt');
  const [jwt, set_jwt] = useState('');
  const [mode, set_mode] = useState<CodingMode | 'image'>('base64');
  const [direction, set_direction] = useState<Direction>('encode');
  const [coding_input, set_coding_input] = useState('');
  const [image_direction, set_image_direction] = useState<Direction>('encode');
  const [image_input, set_image_input] = useState('');
  const [image_url, set_image_url] = useState('');
  const [image_name, set_image_name] = useState('image.png');
  const [image_type, set_image_type] = useState('image/png');
  const [image_error, set_image_error] = useState('');
  const [timestamp, set_timestamp] = useState(now_seconds);
  const [algorithm, set_algorithm] = useState<HashAlgorithm>('SHA-256');
  const [hash_input, set_hash_input] = useState('');
  const [hash_output, set_hash_output] = useState('');
  const [uuids, set_uuids] = useState<string[]>([]);
  const [toast, set_toast] = useState('');
  const toast_timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const picker = useRef<HTMLInputElement>(null);
  const live = useRef(true);
  const image_generation = useRef(0);
  const hash_generation = useRef(0);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
      clearTimeout(toast_timer.current);
    };
  }, []);

  const copy = async (value: string) => {
    if (!value) return;
    try {
      await navigator.clipboard.writeText(value);
      if (!live.current) return;
      set_toast(t('已复制'));
      clearTimeout(toast_timer.current);
      toast_timer.current = setTimeout(() => set_toast(''), 1400);
    } catch {
      if (!live.current) return;
      clearTimeout(toast_timer.current);
      set_toast(t('复制失败'));
    }
  };

  const jwt_result = useMemo(() => decode_jwt(jwt), [jwt]);
  const coding_result = useMemo(
    () => (mode === 'image' ? '' : code_text(coding_input, mode, direction)),
    [coding_input, mode, direction],
  );
  const stamp = useMemo(() => convert_timestamp(timestamp), [timestamp]);

  const pick_image = async (file: File | undefined) => {
    if (picker.current) picker.current.value = '';
    if (!file) return;
    const problem = check_image_file(file);
    if (problem) {
      set_image_error(problem);
      return;
    }
    const generation = ++image_generation.current;
    try {
      const base64 = bytes_to_base64(new Uint8Array(await file.arrayBuffer()));
      if (!live.current || generation !== image_generation.current) return;
      set_image_input(base64);
      set_image_url(`data:${file.type};base64,${base64}`);
      set_image_type(file.type);
      set_image_name(file.name);
      set_image_error('');
    } catch {
      if (live.current && generation === image_generation.current) set_image_error(t('请选择图片文件'));
    }
  };

  const decode_image = () => {
    image_generation.current += 1;
    const result = decode_image_base64(image_input);
    if (result.ok) {
      set_image_url(result.data_url);
      set_image_type(result.type);
      set_image_error('');
    } else {
      set_image_url('');
      set_image_error(result.error);
    }
  };

  const run_hash = async () => {
    const generation = ++hash_generation.current;
    let output: string;
    try {
      output = await digest_hex(hash_input, algorithm);
    } catch {
      output = t(HASH_UNSUPPORTED);
    }
    if (live.current && generation === hash_generation.current) set_hash_output(output);
  };

  // A new algorithm or input makes the last digest stale: it goes, and one still running is dropped.
  const forget_hash = () => {
    hash_generation.current += 1;
    set_hash_output('');
  };

  // The desktop web view ignores download links: the image goes through the save dialog instead.
  const save_image = async (name: string, data_url: string, type: string) => {
    const extension = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1) : type.replace(/^image\//, '');
    try {
      const path = await save_dialog({ title: t('下载图片'), defaultPath: name, filters: [{ name: t('图片'), extensions: [extension] }] });
      if (typeof path !== 'string') return;
      await write_file(path, data_url_bytes(data_url));
      if (live.current) set_toast(t('图片已保存'));
    } catch (error) {
      if (live.current) set_toast(typeof error === 'string' ? error : t('图片保存失败'));
    }
  };

  const clear_coding = () => {
    image_generation.current += 1;
    set_coding_input('');
    set_image_input('');
    set_image_url('');
    set_image_error('');
  };

  const tabs: Array<{ id: Tab; label: string; icon: ReactNode }> = [
    { id: 'jwt', label: t('JWT 解码'), icon: <KeyRound size={15} aria-hidden="true" /> },
    { id: 'encoding', label: t('编解码'), icon: <Link size={15} aria-hidden="true" /> },
    { id: 'timestamp', label: t('时间戳'), icon: <Clock size={15} aria-hidden="true" /> },
    { id: 'hash', label: 'Hash', icon: <Hash size={15} aria-hidden="true" /> },
    { id: 'uuid', label: 'UUID', icon: <WandSparkles size={15} aria-hidden="true" /> },
  ];

  const coding_description =
    mode === 'base64' ? t('支持中文文本。') : mode === 'url' ? t('支持 URL 参数。') : t('支持本地图片生成 Base64，并预览解码结果。');

  return (
    <div className="tool-shell developer-shell">
      <header className="tool-header">
        <div className="tool-header-title">
          <span className="kicker">DEVELOPER TOOLKIT</span>
          <h1>{t('开发者工具箱')}</h1>
        </div>
        {accountAction}
      </header>
      <div className="developer-body">
        <nav className="developer-sidebar">
          <div className="developer-sidebar-title">{t('本地工具')}</div>
          {tabs.map((item) => (
            <button
              key={item.id}
              type="button"
              className="nav-button"
              aria-current={tab === item.id ? 'page' : undefined}
              data-tab={item.id}
              onClick={() => set_tab(item.id)}
            >
              {item.icon}
              <span>{item.label}</span>
            </button>
          ))}
          <div className="nav-spacer" />
          <div className="developer-note">
            <ShieldCheck size={14} aria-hidden="true" />
            {t('内容仅在本机处理')}
          </div>
        </nav>
        <main className="tool-main developer-main">
          <section className="developer-panel">
            {tab === 'jwt' && (
              <>
                <PanelHeading
                  title={t('JWT 解码')}
                  description={t('仅解析 Header 和 Payload，不验证签名。')}
                  action={
                    <button type="button" className="icon-button" aria-label={t('清空 JWT')} title={t('清空 JWT')} onClick={() => set_jwt('')}>
                      <Eraser size={15} aria-hidden="true" />
                    </button>
                  }
                />
                <textarea
                  className="field-area"
                  aria-label={t('JWT 内容')}
                  placeholder={t('粘贴 eyJ... 格式的 JWT')}
                  spellCheck={false}
                  value={jwt}
                  onChange={(event) => set_jwt(event.target.value)}
                />
                {jwt_result.error ? (
                  <div className="error-box" role="alert">
                    {t(jwt_result.error)}
                  </div>
                ) : (
                  <div className="result-pair">
                    <ResultBlock title="Header" value={jwt_result.header} onCopy={copy} t={t} />
                    <ResultBlock title="Payload" value={jwt_result.payload} onCopy={copy} t={t} />
                  </div>
                )}
              </>
            )}
            {tab === 'encoding' && (
              <>
                <PanelHeading
                  title={t('Base64 / URL 编解码')}
                  description={coding_description}
                  action={
                    <button type="button" className="icon-button" aria-label={t('清空内容')} title={t('清空内容')} onClick={clear_coding}>
                      <Eraser size={15} aria-hidden="true" />
                    </button>
                  }
                />
                <div className="button-row">
                  <div className="segmented">
                    <button type="button" aria-pressed={mode === 'base64'} onClick={() => set_mode('base64')}>
                      {t('Base64 文本')}
                    </button>
                    <button type="button" aria-pressed={mode === 'url'} onClick={() => set_mode('url')}>
                      URL
                    </button>
                    <button type="button" aria-pressed={mode === 'image'} onClick={() => set_mode('image')}>
                      {t('图片 Base64')}
                    </button>
                  </div>
                  {mode !== 'image' && (
                    <>
                      <div className="toolbar-spacer" />
                      <div className="segmented">
                        <button type="button" aria-pressed={direction === 'encode'} onClick={() => set_direction('encode')}>
                          {t('编码')}
                        </button>
                        <button type="button" aria-pressed={direction === 'decode'} onClick={() => set_direction('decode')}>
                          {t('解码')}
                        </button>
                      </div>
                    </>
                  )}
                </div>
                {mode !== 'image' ? (
                  <div className="coding-columns">
                    <label className="column">
                      <span className="column-title">{t('输入')}</span>
                      <textarea
                        className="field-area"
                        aria-label={t('编解码输入')}
                        spellCheck={false}
                        value={coding_input}
                        onChange={(event) => set_coding_input(event.target.value)}
                      />
                    </label>
                    <div className="column">
                      <div className="column-title">
                        <span>{t('结果')}</span>
                        <button
                          type="button"
                          className="icon-button"
                          title={t('复制结果')}
                          aria-label={t('复制结果')}
                          disabled={coding_result === null}
                          onClick={() => copy(coding_result ?? '')}
                        >
                          <Copy size={14} aria-hidden="true" />
                        </button>
                      </div>
                      <textarea
                        className={coding_result === null ? 'field-area is-failed' : 'field-area'}
                        aria-label={t('编解码结果')}
                        readOnly
                        value={coding_result === null ? t(DECODE_FAILED) : coding_result}
                      />
                    </div>
                  </div>
                ) : (
                  <div className="image-coding">
                    <div className="segmented">
                      <button type="button" aria-pressed={image_direction === 'encode'} onClick={() => set_image_direction('encode')}>
                        {t('图片编码')}
                      </button>
                      <button type="button" aria-pressed={image_direction === 'decode'} onClick={() => set_image_direction('decode')}>
                        {t('Base64 解码')}
                      </button>
                    </div>
                    {image_direction === 'encode' ? (
                      <>
                        <input
                          ref={picker}
                          type="file"
                          accept="image/*"
                          hidden
                          onChange={(event) => void pick_image(event.target.files?.[0])}
                        />
                        <button type="button" className="button" onClick={() => picker.current?.click()}>
                          <ImageUp size={15} aria-hidden="true" />
                          {t('选择图片')}
                        </button>
                        {image_url && <ResultBlock title={`${image_name} · Data URL`} value={image_url} onCopy={copy} t={t} />}
                      </>
                    ) : (
                      <>
                        <textarea
                          className="field-area"
                          aria-label={t('图片 Base64 输入')}
                          placeholder={t('粘贴 data:image/png;base64,... 或纯 Base64')}
                          spellCheck={false}
                          value={image_input}
                          onChange={(event) => set_image_input(event.target.value)}
                        />
                        <div className="button-row">
                          <button type="button" className="button is-primary" disabled={image_input.trim() === ''} onClick={decode_image}>
                            {t('解码并预览')}
                          </button>
                        </div>
                        {image_url && (
                          <div className="image-preview">
                            <div className="checkerboard">
                              <img src={image_url} alt={t('Base64 解码预览')} />
                            </div>
                            <a
                              className="button"
                              href={image_url}
                              download={download_name(image_name, image_type)}
                              onClick={(event) => {
                                if (!is_desktop()) return;
                                event.preventDefault();
                                void save_image(download_name(image_name, image_type), image_url, image_type);
                              }}
                            >
                              <Download size={15} aria-hidden="true" />
                              {t('下载图片')}
                            </a>
                          </div>
                        )}
                      </>
                    )}
                    {image_error && (
                      <div className="error-box" role="alert">
                        {t(image_error)}
                      </div>
                    )}
                  </div>
                )}
              </>
            )}
            {tab === 'timestamp' && (
              <>
                <PanelHeading
                  title={t('时间戳转换')}
                  description={t('自动识别秒级和毫秒级时间戳。')}
                  action={
                    <button type="button" className="icon-button" aria-label={t('使用当前时间')} title={t('使用当前时间')} onClick={() => set_timestamp(now_seconds())}>
                      <RotateCcw size={15} aria-hidden="true" />
                    </button>
                  }
                />
                <label className="field">
                  <span className="column-title">{t('时间戳')}</span>
                  <input
                    className="field-input"
                    aria-label={t('时间戳输入')}
                    inputMode="numeric"
                    value={timestamp}
                    onChange={(event) => set_timestamp(event.target.value)}
                  />
                </label>
                {stamp.ok ? (
                  <dl className="timestamp-values">
                    <div>
                      <dt>{t('本地时间')}</dt>
                      <dd data-value="local">{format_local_time(stamp.date, locale)}</dd>
                    </div>
                    <div>
                      <dt>{t('秒')}</dt>
                      <dd data-value="seconds">{String(stamp.seconds)}</dd>
                    </div>
                    <div>
                      <dt>{t('毫秒')}</dt>
                      <dd data-value="milliseconds">{String(stamp.milliseconds)}</dd>
                    </div>
                  </dl>
                ) : stamp.error ? (
                  <div className="error-box" role="alert">
                    {t(stamp.error)}
                  </div>
                ) : null}
              </>
            )}
            {tab === 'hash' && (
              <>
                <PanelHeading title={t('Hash 计算')} description={t('使用 Web Crypto 本地计算，内容不会上传。')} />
                <div className="segmented">
                  {HASH_ALGORITHMS.map((name) => (
                    <button
                      key={name}
                      type="button"
                      aria-pressed={algorithm === name}
                      onClick={() => {
                        if (name !== algorithm) forget_hash();
                        set_algorithm(name);
                      }}
                    >
                      {name}
                    </button>
                  ))}
                </div>
                <textarea
                  className="field-area"
                  aria-label={t('Hash 输入')}
                  placeholder={t('输入需要计算的文本')}
                  spellCheck={false}
                  value={hash_input}
                  onChange={(event) => {
                    forget_hash();
                    set_hash_input(event.target.value);
                  }}
                />
                <div className="hash-output">
                  <input className="field-input is-mono" aria-label={t('Hash 结果')} readOnly value={hash_output} />
                  <button type="button" className="icon-button" title={t('复制 Hash')} aria-label={t('复制 Hash')} onClick={() => copy(hash_output)}>
                    <Copy size={14} aria-hidden="true" />
                  </button>
                </div>
                <div className="button-row">
                  <button type="button" className="button is-primary" disabled={hash_input === ''} onClick={() => void run_hash()}>
                    {t('计算 Hash')}
                  </button>
                </div>
              </>
            )}
            {tab === 'uuid' && (
              <>
                <PanelHeading
                  title={t('UUID 生成')}
                  description={t('使用浏览器安全随机源生成 UUID v4。')}
                  action={
                    <button
                      type="button"
                      className="icon-button"
                      aria-label={t('重新生成')}
                      title={t('重新生成')}
                      onClick={() => set_uuids(Array.from({ length: 5 }, () => random_uuid()))}
                    >
                      <RotateCcw size={15} aria-hidden="true" />
                    </button>
                  }
                />
                {uuids.length === 0 ? (
                  <div className="empty-state">
                    <WandSparkles size={24} aria-hidden="true" />
                    <span>{t('点击右上角生成 5 个 UUID')}</span>
                  </div>
                ) : (
                  <ul className="uuid-list">
                    {uuids.map((uuid) => (
                      <li key={uuid}>
                        <code>{uuid}</code>
                        <button type="button" className="icon-button" title={t('复制 UUID')} aria-label={t('复制 {0}', uuid)} onClick={() => copy(uuid)}>
                          <Copy size={14} aria-hidden="true" />
                        </button>
                      </li>
                    ))}
                  </ul>
                )}
              </>
            )}
          </section>
        </main>
      </div>
      {toast && (
        <div className="toast" role="status">
          {toast === t('已复制') && <Check size={14} aria-hidden="true" />}
          {toast}
        </div>
      )}
    </div>
  );
}
