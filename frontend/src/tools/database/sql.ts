// SQL text work the page does itself: splitting statements, quoting, recognising the table of a
// result, and the statements behind the structure views.

export type Engine = 'mysql' | 'postgres' | 'sqlite';

export interface Span {
  start: number;
  end: number;
  text: string;
}

/** How the server reads string literals; the defaults are what a fresh server does. */
export interface LiteralMode {
  /** MySQL: backslash is an escape unless NO_BACKSLASH_ESCAPES is set. */
  backslash_escapes: boolean;
  /** PostgreSQL: false when standard_conforming_strings is off (backslash is an escape). */
  standard_strings: boolean;
}

export const DEFAULT_MODE: LiteralMode = { backslash_escapes: true, standard_strings: true };

const is_space = (ch: string) => /\s/.test(ch);

/** Statements of the text, each the text between separators, holding something to run. */
export function split_statements(text: string): Span[] {
  const spans: Span[] = [];
  let start = 0;
  let meaningful = false;
  let i = 0;
  const n = text.length;
  const close = (end: number) => {
    if (meaningful) spans.push({ start, end, text: text.slice(start, end) });
    meaningful = false;
  };
  let in_exec = false; // inside an executable comment: its body counts as text
  while (i < n) {
    const ch = text[i];
    if (in_exec && ch === '*' && text[i + 1] === '/') {
      in_exec = false;
      i += 2;
      continue;
    }
    if (!in_exec && ch === '-' && text[i + 1] === '-' && (i + 2 >= n || is_space(text[i + 2]))) {
      while (i < n && text[i] !== '\n') i += 1;
      continue;
    }
    if (!in_exec && ch === '#') {
      while (i < n && text[i] !== '\n') i += 1;
      continue;
    }
    if (!in_exec && ch === '/' && text[i + 1] === '*') {
      if (text[i + 2] === '!' && /[0-9]/.test(text[i + 3] ?? '')) {
        in_exec = true;
        i += 3;
        while (i < n && /[0-9]/.test(text[i])) i += 1;
        continue;
      }
      const end = text.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
      continue;
    }
    if (ch === "'" || ch === '"' || ch === '`') {
      meaningful = true;
      i += 1;
      while (i < n) {
        if (ch !== '`' && text[i] === '\\') {
          i += 2;
          continue;
        }
        if (text[i] === ch) {
          if (text[i + 1] === ch) {
            i += 2;
            continue;
          }
          break;
        }
        i += 1;
      }
      i += 1;
      continue;
    }
    if (ch === ';') {
      close(i);
      start = i + 1;
      i += 1;
      continue;
    }
    if (!is_space(ch)) meaningful = true;
    i += 1;
  }
  close(Math.min(i, n));
  return spans;
}

/** The statement under the cursor, or null when there is none to run. */
export function statement_at(text: string, cursor: number): Span | null {
  const spans = split_statements(text);
  if (spans.length === 0 || cursor < 0 || cursor > text.length) return null;
  const trimmed = spans.map((span) => {
    const lead = span.text.length - span.text.trimStart().length;
    const tail = span.text.length - span.text.trimEnd().length;
    return { span, start: span.start + lead, end: span.end - tail };
  });
  const inside = trimmed.find((s) => cursor >= s.start && cursor < s.end);
  if (inside) return inside.span;
  const before = trimmed.filter((s) => s.end <= cursor);
  if (before.length) return before[before.length - 1].span;
  return spans[0];
}

export function quote_identifier(engine: Engine, name: string): string {
  if (engine === 'mysql') return '`' + name.replace(/`/g, '``') + '`';
  return '"' + name.replace(/"/g, '""') + '"';
}

/** A string literal the server reads back as exactly `text`, under the server's mode. */
export function quote_literal(engine: Engine, text: string, mode: LiteralMode = DEFAULT_MODE): string {
  if (engine === 'mysql') {
    const body = mode.backslash_escapes ? text.replace(/\\/g, '\\\\') : text;
    return "'" + body.replace(/'/g, "''") + "'";
  }
  if (engine === 'postgres' && !mode.standard_strings && text.includes('\\')) {
    return "E'" + text.replace(/\\/g, '\\\\').replace(/'/g, "''") + "'";
  }
  return "'" + text.replace(/'/g, "''") + "'";
}

/** The table of a single-table `SELECT * FROM t [LIMIT n]`, or null. */
export function editable_table(engine: Engine, sql: string): string | null {
  const match = /^\s*SELECT\s+\*\s+FROM\s+(`(?:[^`]|``)+`|"(?:[^"]|"")+"|[A-Za-z_][\w$]*)(?:\s+LIMIT\s+\d+)?\s*;?\s*$/i.exec(sql);
  if (!match) return null;
  const name = match[1];
  if (name.startsWith('`')) return name.slice(1, -1).replace(/``/g, '`');
  if (name.startsWith('"')) return name.slice(1, -1).replace(/""/g, '"');
  // PostgreSQL folds unquoted names to lower case.
  return engine === 'postgres' ? name.toLowerCase() : name;
}

export function update_statement(
  engine: Engine,
  table: string,
  column: string,
  value: string,
  key_column: string,
  key_value: string,
  mode: LiteralMode = DEFAULT_MODE,
): string {
  const id = (name: string) => quote_identifier(engine, name);
  const lit = (text: string) => quote_literal(engine, text, mode);
  return `UPDATE ${id(table)} SET ${id(column)} = ${lit(value)} WHERE ${id(key_column)} = ${lit(key_value)}`;
}

interface Token {
  kind: 'word' | 'quoted' | 'string' | 'comment' | 'punct';
  text: string;
}

export function tokenize(engine: Engine, sql: string): Token[] {
  const tokens: Token[] = [];
  const n = sql.length;
  let i = 0;
  while (i < n) {
    const ch = sql[i];
    if (is_space(ch)) {
      i += 1;
      continue;
    }
    if (ch === '-' && sql[i + 1] === '-') {
      const end = sql.indexOf('\n', i);
      const stop = end < 0 ? n : end;
      tokens.push({ kind: 'comment', text: sql.slice(i, stop) });
      i = stop;
      continue;
    }
    if (ch === '/' && sql[i + 1] === '*') {
      const end = sql.indexOf('*/', i + 2);
      const stop = end < 0 ? n : end + 2;
      tokens.push({ kind: 'comment', text: sql.slice(i, stop) });
      i = stop;
      continue;
    }
    const string_quote = ch === "'" || (engine === 'mysql' && ch === '"');
    const name_quote = ch === '`' || (engine !== 'mysql' && ch === '"');
    if (string_quote || name_quote) {
      let text = '';
      i += 1;
      while (i < n) {
        if (string_quote && engine === 'mysql' && sql[i] === '\\') {
          text += sql.slice(i, i + 2);
          i += 2;
          continue;
        }
        if (sql[i] === ch) {
          if (sql[i + 1] === ch) {
            text += ch;
            i += 2;
            continue;
          }
          i += 1;
          break;
        }
        text += sql[i];
        i += 1;
      }
      tokens.push({ kind: string_quote ? 'string' : 'quoted', text });
      continue;
    }
    if (/[\w$]/.test(ch)) {
      let j = i;
      while (j < n && /[\w$]/.test(sql[j])) j += 1;
      tokens.push({ kind: 'word', text: sql.slice(i, j) });
      i = j;
      continue;
    }
    tokens.push({ kind: 'punct', text: ch });
    i += 1;
  }
  return tokens;
}

/** The one table a statement reads from, for naming the INSERTs of an SQL export; else null. */
export function export_table(engine: Engine, sql: string): string | null {
  const tokens = tokenize(engine, sql);
  const solid = tokens.filter((token) => token.kind !== 'comment');
  const word = (token: Token | undefined, text: string) => token?.kind === 'word' && token.text.toUpperCase() === text;
  if (word(solid[0], 'WITH')) return null;
  if (solid.some((token) => word(token, 'JOIN') || word(token, 'STRAIGHT_JOIN'))) return null;
  const froms = solid.map((token, index) => (word(token, 'FROM') ? index : -1)).filter((index) => index >= 0);
  if (froms.length !== 1) return null;
  const name = solid[froms[0] + 1];
  const after = solid[froms[0] + 2];
  if (!name) return null;
  const ok = name.kind === 'quoted' || (name.kind === 'word' && /^[A-Za-z_$]/.test(name.text));
  if (!ok) return null;
  if (after && after.kind === 'punct' && ['.', ',', '('].includes(after.text)) return null;
  // PostgreSQL folds unquoted names to lower case.
  return name.kind === 'word' && engine === 'postgres' ? name.text.toLowerCase() : name.text;
}

export type Section = 'columns' | 'indexes' | 'foreignKeys' | 'triggers' | 'create';
export const SECTIONS: readonly Section[] = ['columns', 'indexes', 'foreignKeys', 'triggers', 'create'];

/** The statement that reads one structure section of a table. */
export function structure_sql(engine: Engine, table: string, section: Section | 'count'): string {
  const L = quote_literal(engine, table);
  const I = quote_identifier(engine, table);
  const lines = (...parts: string[]) => parts.join('\n');
  if (engine === 'sqlite') {
    switch (section) {
      case 'columns':
        return `SELECT cid, name, type, "notnull", dflt_value, pk FROM pragma_table_info(${L})`;
      case 'indexes':
        return lines(
          'SELECT il.name AS index_name, il."unique" AS is_unique, il.origin AS origin,',
          '       il.partial AS is_partial, ii.seqno AS seqno, ii.name AS column_name, ii."desc" AS is_desc',
          `FROM pragma_index_list(${L}) AS il`,
          'JOIN pragma_index_xinfo(il.name) AS ii',
          'WHERE ii.key = 1',
          'ORDER BY il.name, ii.seqno',
        );
      case 'foreignKeys':
        return `SELECT "table" AS to_table, "from" AS from_column, "to" AS to_column, on_update, on_delete FROM pragma_foreign_key_list(${L})`;
      case 'triggers':
        return `SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ${L}`;
      case 'create':
        return `SELECT sql FROM sqlite_master WHERE type IN ('table', 'view') AND name = ${L}`;
      case 'count':
        return `SELECT COUNT(*) FROM ${I}`;
    }
  }
  if (engine === 'postgres') {
    switch (section) {
      case 'columns':
        return lines(
          "SELECT c.column_name AS name, c.data_type AS type, CASE WHEN c.is_nullable = 'NO' THEN 1 ELSE 0 END AS notnull, c.column_default AS dflt_value,",
          "       CASE WHEN EXISTS (SELECT 1 FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema WHERE tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema AND tc.table_name = c.table_name AND kcu.column_name = c.column_name) THEN 1 ELSE 0 END AS pk",
          `FROM information_schema.columns c WHERE c.table_schema = current_schema() AND c.table_name = ${L} ORDER BY c.ordinal_position`,
        );
      case 'indexes':
        return lines(
          'SELECT idx.relname AS index_name, pg_get_indexdef(ix.indexrelid, pos.n + 1, true) AS column_name, CASE WHEN ix.indisunique THEN 1 ELSE 0 END AS is_unique,',
          "       CASE WHEN ix.indisprimary THEN 'pk' WHEN ix.indisunique THEN 'u' ELSE 'c' END AS origin, CASE WHEN ix.indpred IS NOT NULL THEN 1 ELSE 0 END AS is_partial,",
          '       CASE WHEN (ix.indoption[pos.n] & 1) = 1 THEN 1 ELSE 0 END AS is_desc',
          'FROM pg_class tbl JOIN pg_namespace ns ON ns.oid = tbl.relnamespace JOIN pg_index ix ON ix.indrelid = tbl.oid JOIN pg_class idx ON idx.oid = ix.indexrelid',
          `CROSS JOIN LATERAL generate_subscripts(ix.indkey, 1) AS pos(n) WHERE ns.nspname = current_schema() AND tbl.relname = ${L} ORDER BY idx.relname, pos.n`,
        );
      case 'foreignKeys':
        return lines(
          'SELECT tc.constraint_name AS constraint_name, kcu.column_name AS column_name, ccu.table_name AS referenced_table_name, ccu.column_name AS referenced_column_name, rc.update_rule AS update_rule, rc.delete_rule AS delete_rule',
          'FROM information_schema.table_constraints tc JOIN information_schema.key_column_usage kcu ON tc.constraint_name = kcu.constraint_name AND tc.constraint_schema = kcu.constraint_schema',
          'JOIN information_schema.constraint_column_usage ccu ON tc.constraint_name = ccu.constraint_name AND tc.constraint_schema = ccu.constraint_schema',
          'JOIN information_schema.referential_constraints rc ON tc.constraint_name = rc.constraint_name AND tc.constraint_schema = rc.constraint_schema',
          `WHERE tc.constraint_type = 'FOREIGN KEY' AND tc.table_schema = current_schema() AND tc.table_name = ${L} ORDER BY tc.constraint_name, kcu.ordinal_position`,
        );
      case 'triggers':
        return `SELECT trigger_name AS trigger_name, event_manipulation AS event_manipulation, action_timing AS action_timing, action_statement AS action_statement FROM information_schema.triggers WHERE event_object_schema = current_schema() AND event_object_table = ${L} ORDER BY trigger_name`;
      case 'create':
        return lines(
          `WITH target AS (SELECT c.oid, c.relkind, n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relname = ${L}),`,
          "cols AS (SELECT a.attrelid, string_agg('  ' || quote_ident(a.attname) || ' ' || pg_catalog.format_type(a.atttypid, a.atttypmod) || CASE WHEN d.adbin IS NOT NULL THEN ' DEFAULT ' || pg_get_expr(d.adbin, d.adrelid) ELSE '' END || CASE WHEN a.attnotnull THEN ' NOT NULL' ELSE '' END, E',\\n' ORDER BY a.attnum) AS body FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE a.attnum > 0 AND NOT a.attisdropped GROUP BY a.attrelid),",
          "cons AS (SELECT conrelid, string_agg('  CONSTRAINT ' || quote_ident(conname) || ' ' || pg_get_constraintdef(oid, true), E',\\n' ORDER BY conname) AS body FROM pg_constraint GROUP BY conrelid)",
          "SELECT CASE WHEN t.relkind IN ('v', 'm') THEN 'CREATE ' || CASE WHEN t.relkind = 'm' THEN 'MATERIALIZED ' ELSE '' END || 'VIEW ' || quote_ident(t.nspname) || '.' || quote_ident(t.relname) || E' AS\\n' || pg_get_viewdef(t.oid, true) || ';' ELSE 'CREATE TABLE ' || quote_ident(t.nspname) || '.' || quote_ident(t.relname) || E' (\\n' || coalesce(cols.body, '') || CASE WHEN cols.body IS NOT NULL AND cons.body IS NOT NULL THEN E',\\n' ELSE '' END || coalesce(cons.body, '') || E'\\n);' END AS sql FROM target t LEFT JOIN cols ON cols.attrelid = t.oid LEFT JOIN cons ON cons.conrelid = t.oid",
        );
      case 'count':
        return `SELECT reltuples::bigint FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND c.relname = ${L}`;
    }
  }
  switch (section) {
    case 'columns':
      return `SHOW FULL COLUMNS FROM ${I}`;
    case 'indexes':
      return `SHOW INDEX FROM ${I}`;
    case 'foreignKeys':
      return lines(
        'SELECT cu.constraint_name AS constraint_name, cu.column_name AS column_name, cu.referenced_table_name AS referenced_table_name, cu.referenced_column_name AS referenced_column_name, rc.update_rule AS update_rule, rc.delete_rule AS delete_rule',
        'FROM information_schema.key_column_usage cu',
        'JOIN information_schema.referential_constraints rc',
        '  ON cu.constraint_name = rc.constraint_name AND cu.constraint_schema = rc.constraint_schema',
        `WHERE cu.table_schema = database() AND cu.table_name = ${L} AND cu.referenced_table_name IS NOT NULL`,
      );
    case 'triggers':
      return `SELECT trigger_name AS trigger_name, event_manipulation AS event_manipulation, action_timing AS action_timing, action_statement AS action_statement FROM information_schema.triggers WHERE trigger_schema = database() AND event_object_table = ${L}`;
    case 'create':
      return `SHOW CREATE TABLE ${I}`;
    case 'count':
      return `SELECT table_rows FROM information_schema.tables WHERE table_schema = database() AND table_name = ${L}`;
  }
}
