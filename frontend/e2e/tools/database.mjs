// The database page against the real program, the PostgreSQL and MariaDB test servers and a
// SQLite file made here.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { queue_dialogs } from '../dialogs.mjs';
import { peer } from '../peers.mjs';

const HTML = '<img src=x onerror="window.__pelda_xss=1">';

// The engine's own client, for setting up tables (the page runs no DDL) and checking what a write did.
function psql(pg, ...commands) {
  const steps = commands.flatMap((sql) => ['-c', sql]);
  return execFileSync('psql', ['-h', '127.0.0.1', '-p', String(pg.port), '-U', pg.user, '-d', pg.database, '-Atq', '-v', 'ON_ERROR_STOP=1', ...steps], {
    env: { ...process.env, PGPASSWORD: pg.password, PGSSLMODE: 'disable' },
    encoding: 'utf8',
  }).trim();
}

function mariadb_client(my, sql) {
  return execFileSync('mariadb', ['-h', '127.0.0.1', '-P', String(my.port), '-u', my.user, `-p${my.password}`, '--skip-ssl', '-N', '-B', my.database, '-e', sql], {
    encoding: 'utf8',
  }).trim();
}

/** Opens every section of the shown structure tab; none may fail. Answers each section's text. */
async function check_sections(page) {
  const texts = {};
  for (const section of ['列', '索引', '外键', '触发器', '建表语句']) {
    await page.click(`.db-structure [role="tab"]:has-text("${section}")`);
    await page.waitForFunction(() => !document.querySelector('.db-structure-body')?.textContent.includes('正在读取'));
    const failure = await page.locator('.db-structure-body .error-box').count();
    texts[section] = await page.textContent('.db-structure-body');
    assert.equal(failure, 0, `${section}: ${texts[section]}`);
  }
  return texts;
}

async function open_structure(page, table) {
  await page.click('.db-side-tabs button:has-text("表")');
  await page.locator('.db-table-name', { hasText: table }).click({ button: 'right' });
  await page.click('.db-menu button:has-text("查看结构")');
  await page.waitForSelector('.db-structure .db-structure-row');
}

async function open_page(new_page, base) {
  const page = await new_page();
  await page.goto(`${base}?tool=database`);
  await page.waitForSelector('.database-shell');
  return page;
}

async function add_connection(page, fields) {
  await page.click('.db-connections button:has-text("新建连接")');
  await page.click(`.segmented button:has-text("${fields.engine}")`);
  await page.fill('input[aria-label="连接名"]', fields.name);
  if (fields.engine !== 'SQLite') {
    await page.fill('input[aria-label="主机"]', '127.0.0.1');
    await page.fill('input[aria-label="端口"]', String(fields.port));
    await page.fill('input[aria-label="用户名"]', fields.user);
    await page.fill('input[aria-label="密码"]', fields.password);
    await page.fill('input[aria-label="数据库"]', fields.database);
  } else {
    await page.click('button:has-text("选择文件")');
    await page.waitForFunction((path) => document.querySelector('input[aria-label="数据库文件"]')?.value === path, fields.path);
  }
  await page.click('.db-actions button[type="submit"]');
  await page.waitForSelector('.db-workspace');
}

async function run_sql(page, sql) {
  await page.click('.cm-content');
  await page.keyboard.press('Control+A');
  await page.keyboard.insertText(sql);
  await page.keyboard.press('Control+Enter');
}

async function grid_column(page, column) {
  return page.$$eval(`.db-grid [data-cell$=":${column}"]`, (cells) => cells.map((cell) => cell.textContent));
}

async function confirm_write(page, expected_rows) {
  await page.waitForSelector('[role="dialog"]:has-text("这条语句会改动数据")');
  assert.equal(await page.textContent('.db-modal-rows'), expected_rows);
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), '取消');
  await page.click('.db-modal button.is-danger');
  await page.waitForSelector('[role="dialog"]', { state: 'detached' });
}

// Two themes in both languages, switched as a change made in another window reaches the page, so
// the page keeps its state; the stored choices are put back afterwards.
const LOOKS = [
  ['silver', 'zh-CN'],
  ['graphite', 'zh-CN'],
  ['silver', 'en-US'],
  ['graphite', 'en-US'],
];

async function set_look(page, theme, language) {
  await page.evaluate(
    ([theme, language]) => {
      const keep = (key, value) => (value === null ? localStorage.removeItem(key) : localStorage.setItem(key, value));
      keep('pelda.theme', theme);
      keep('pelda.language', language);
      window.dispatchEvent(new StorageEvent('storage', { key: null }));
    },
    [theme, language],
  );
}

async function shoot_looks(page, shots, name) {
  const stored = await page.evaluate(() => [localStorage.getItem('pelda.theme'), localStorage.getItem('pelda.language')]);
  const before = await page.evaluate(() => [document.documentElement.dataset.appearance, document.documentElement.lang]);
  for (const [theme, language] of LOOKS) {
    await set_look(page, theme, language);
    await page.waitForFunction(([theme, language]) => document.documentElement.dataset.appearance === theme && document.documentElement.lang === language, [theme, language]);
    await page.screenshot({ path: join(shots, `database-${name}-${theme}-${language}.png`) });
  }
  await set_look(page, ...stored);
  await page.waitForFunction(([theme, language]) => document.documentElement.dataset.appearance === theme && document.documentElement.lang === language, before);
}

async function wait_idle(page) {
  await page.waitForSelector('.db-action-row button.is-primary:has-text("执行")');
}

export const tests = [
  {
    name: 'database page: a SQLite file opens, pages its rows, keeps markup as text and exports CSV',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const dir = mkdtempSync(join(tmpdir(), 'pelda-db-'));
      try {
        const file = join(dir, 'items.db');
        const rows = Array.from({ length: 119 }, (_, i) => `(${i + 2}, 'item ${i + 2}')`).join(',');
        execFileSync('sqlite3', [file, `CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT); INSERT INTO items VALUES (1, '${HTML}'), ${rows};`]);
        const page = await open_page(new_page, base);
        await queue_dialogs(base, [file]);
        const name = `sqlite ${Date.now()}`;
        await add_connection(page, { engine: 'SQLite', name, path: file });
        assert.match(await page.textContent('.db-tables'), /items/);

        await run_sql(page, 'SELECT * FROM items ORDER BY id');
        await page.waitForSelector('.db-grid');
        assert.equal((await grid_column(page, 1))[0], HTML);
        assert.equal(await page.locator('.db-grid img').count(), 0);
        assert.equal(await page.evaluate(() => window.__pelda_xss), undefined);
        assert.equal((await grid_column(page, 0)).length, 50);
        assert.match(await page.textContent('.db-pager'), /1 \/ 3/);
        await page.click('button[aria-label="下一页"]');
        await page.click('button[aria-label="下一页"]');
        assert.deepEqual((await grid_column(page, 0)).slice(0, 2), ['101', '102']);
        assert.equal((await grid_column(page, 0)).length, 20);
        await page.click('button[aria-label="上一页"]');
        await page.click('button[aria-label="上一页"]');

        // The inspector holds the whole value, markup as text.
        await page.click('.db-grid [data-cell="0:1"]');
        await page.waitForSelector('.db-inspector-value .cm-line');
        assert.equal(await page.textContent('.db-inspector-value .cm-content'), HTML);
        assert.equal(await page.locator('.db-inspector img').count(), 0);
        await shoot_looks(page, shots, 'grid');

        const target = join(dir, 'out.csv');
        await queue_dialogs(base, [target]);
        await page.click('.db-result-head button:has-text("导出")');
        await page.click('.db-menu button:has-text("导出 CSV")');
        await page.waitForSelector('.db-status .db-notice:has-text("结果已导出")');
        const csv = readFileSync(target, 'utf8').split('\r\n');
        assert.equal(csv.length, 121);
        assert.equal(csv[0], '"id","name"');
        assert.equal(csv[1], `"1","${HTML.replace(/"/g, '""')}"`);

        // A second tab and the run survive a reload: tabs are saved 600 ms after typing.
        await page.click('button[aria-label="新建查询标签"]');
        await page.click('.cm-content');
        await page.keyboard.insertText('SELECT name FROM items');
        await page.waitForTimeout(900);
        await page.reload();
        await page.waitForSelector('.db-connection');
        await page.click(`.db-connection-main:has-text("${name}")`);
        await page.click('.db-actions button[type="submit"]');
        await page.waitForSelector('.db-workspace');
        assert.deepEqual(await page.$$eval('.db-tab [role="tab"]', (tabs) => tabs.map((tab) => tab.textContent)), ['Query #1', 'Query #2']);
        assert.equal(await page.textContent('.cm-content'), 'SELECT name FROM items');
        await page.click('.db-side-tabs button:has-text("历史")');
        assert.deepEqual(await page.$$eval('.db-history-entry code', (items) => items.map((item) => item.textContent)), ['SELECT * FROM items ORDER BY id']);
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'database page: PostgreSQL writes ask first, a cell edit becomes a confirmed UPDATE, a sleep is cancelled',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const { postgres } = await peer('pelda-test-database-servers');
      // Awkward names, every kind of index and link, a trigger, a view and a binary column.
      const stamp = Date.now();
      const table = `o'k_${stamp}`;
      const parent = `a\\b_${stamp}`;
      psql(
        postgres,
        `CREATE TABLE "${parent}" (id int PRIMARY KEY)`,
        `CREATE TABLE "${table}" (id int PRIMARY KEY, name text, email text, parent int REFERENCES "${parent}" (id), photo bytea)`,
        `CREATE UNIQUE INDEX ok_email_${stamp} ON "${table}" (email)`,
        `CREATE INDEX ok_named_${stamp} ON "${table}" (name) WHERE name IS NOT NULL`,
        `CREATE FUNCTION ok_touch_${stamp}() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN RETURN NEW; END$$`,
        `CREATE TRIGGER ok_touch_${stamp} BEFORE UPDATE ON "${table}" FOR EACH ROW EXECUTE FUNCTION ok_touch_${stamp}()`,
        `CREATE VIEW ok_view_${stamp} AS SELECT id, name FROM "${table}"`,
      );
      const page = await open_page(new_page, base);
      await add_connection(page, { engine: 'PostgreSQL', name: `pg ${Date.now()}`, port: postgres.port, user: postgres.user, password: postgres.password, database: postgres.database });

      await run_sql(page, `INSERT INTO "${table}" (id, name, photo) VALUES (1, 'Ann', '\\x00ff'), (2, 'Bob', NULL)`);
      await page.waitForSelector('[role="dialog"]');
      await shoot_looks(page, shots, 'confirmation');
      await confirm_write(page, '新增行数不预估');
      await page.waitForSelector('.db-result-note:has-text("影响 2 行")');

      await run_sql(page, `SELECT * FROM "${table}" LIMIT 10`);
      await page.waitForSelector('.db-grid [data-cell="1:1"]');
      await page.dblclick('.db-grid [data-cell="1:1"]');
      await page.fill('input[aria-label="编辑 name"]', "O'Brien");
      await page.keyboard.press('Enter');
      await page.waitForSelector('.db-modal-sql');
      assert.equal(await page.textContent('.db-modal-sql'), `UPDATE "${table}" SET "name" = 'O''Brien' WHERE "id" = '2'`);
      await confirm_write(page, '请核对 WHERE 条件，影响行数未预估');
      await page.waitForSelector('.db-result-note:has-text("影响 1 行")');
      assert.equal(psql(postgres, `SELECT name FROM "${table}" WHERE id = 2`), "O'Brien");

      // The SQL export of the result goes back into the table it came from.
      const dir = mkdtempSync(join(tmpdir(), 'pelda-db-'));
      try {
        const target = join(dir, 'out.sql');
        await run_sql(page, `SELECT * FROM "${table}" LIMIT 10`);
        await page.waitForSelector('.db-grid [data-cell="1:1"]');
        await queue_dialogs(base, [target]);
        await page.click('.db-result-head button:has-text("导出")');
        await page.click('.db-menu button:has-text("导出 SQL")');
        await page.waitForSelector('.db-status .db-notice:text-is("结果已导出")');
        const sql = readFileSync(target, 'utf8');
        assert.match(sql, new RegExp(`^INSERT INTO "${table}" \\("id", "name", "email", "parent", "photo"\\) VALUES \\(1, 'Ann', NULL, NULL, decode\\('00FF', 'hex'\\)\\);`));
        assert.equal(psql(postgres, 'BEGIN', `DELETE FROM "${table}"`, sql, `SELECT string_agg(name || ':' || coalesce(encode(photo, 'hex'), ''), ',' ORDER BY id) FROM "${table}"`, 'ROLLBACK'), "Ann:00ff,O'Brien:");
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }

      // Completion after "table." offers that table's columns, read from the server.
      await run_sql(page, '');
      await page.keyboard.insertText(`SELECT "${table}".`);
      await page.keyboard.press('Control+Space');
      await page.waitForSelector('.cm-tooltip-autocomplete li:has-text("name")');
      await page.keyboard.press('Escape');

      const before = await page.$$eval('.db-history-entry', (items) => items.length).catch(() => 0);
      await run_sql(page, 'SELECT pg_sleep(30)');
      await page.waitForSelector('.db-action-row button.is-primary:has-text("取消"):not([disabled])');
      await page.click('.db-action-row button.is-primary');
      await page.waitForSelector('.db-status .db-notice:has-text("查询已取消")', { timeout: 10_000 });
      await wait_idle(page);
      assert.equal(await page.locator('.db-result-error').count(), 0);
      await page.click('.db-side-tabs button:has-text("历史")');
      const shown = await page.$$eval('.db-history-entry code', (items) => items.map((item) => item.textContent));
      assert.ok(!shown.includes('SELECT pg_sleep(30)'), 'a cancelled run is not history');
      assert.ok(shown.length > before);

      await open_structure(page, table);
      assert.match(await page.textContent('.db-structure-rows'), /id\s*integer\s*NOT NULL/);
      await shoot_looks(page, shots, 'structure');
      const sections = await check_sections(page);
      assert.ok(sections['索引'].includes(`ok_email_${stamp}email唯一`), sections['索引']);
      assert.ok(sections['索引'].includes(`ok_named_${stamp}name索引部分索引`), sections['索引']);
      assert.ok(sections['外键'].includes(parent), sections['外键']);
      assert.ok(sections['触发器'].includes(`ok_touch_${stamp}`), sections['触发器']);
      assert.match(await page.textContent('.db-tables'), new RegExp(`ok_view_${stamp}`));
      await page.click('.db-structure-foot button:has-text("行数")');
      await page.waitForSelector('.db-structure-foot span[title^="估计值"]');
    },
  },
  {
    name: 'database page: MariaDB reads rows, edits a cell, cancels a SLEEP, exports SQL and reads every structure section',
    desktop_only: true,
    async run({ base, new_page, shots }) {
      const { mariadb } = await peer('pelda-test-database-servers');
      const stamp = Date.now();
      const table = `a\\b_${stamp}`;
      const people = `o'k_${stamp}`;
      mariadb_client(
        mariadb,
        `CREATE TABLE \`${people}\` (id INT PRIMARY KEY, name VARCHAR(20), photo VARBINARY(8));
         INSERT INTO \`${people}\` VALUES (1, 'Ann', X'00FF'), (2, 'Bob', NULL);
         CREATE TABLE \`${table}\` (id INT PRIMARY KEY, name VARCHAR(20) UNIQUE, owner INT, KEY by_name_desc (name DESC),
           FOREIGN KEY (owner) REFERENCES \`${people}\` (id));
         CREATE TRIGGER ab_touch_${stamp} BEFORE UPDATE ON \`${table}\` FOR EACH ROW SET NEW.name = NEW.name;
         CREATE VIEW ab_view_${stamp} AS SELECT id, name FROM \`${table}\``,
      );
      const page = await open_page(new_page, base);
      const name = `maria ${Date.now()}`;
      await add_connection(page, { engine: 'MySQL', name, port: mariadb.port, user: mariadb.user, password: mariadb.password, database: mariadb.database });
      await run_sql(page, "SELECT 1 AS n, 'a\\\\b' AS s");
      await page.waitForSelector('.db-grid [data-cell="0:1"]');
      assert.equal(await page.textContent('.db-grid [data-cell="0:1"]'), 'a\\b');

      const dir = mkdtempSync(join(tmpdir(), 'pelda-db-'));
      try {
        const target = join(dir, 'out.sql');
        await queue_dialogs(base, [target]);
        await page.click('.db-result-head button:has-text("导出")');
        await page.click('.db-menu button:has-text("导出 SQL")');
        await page.waitForSelector('.db-status .db-notice:has-text("table_name")');
        assert.equal(readFileSync(target, 'utf8'), "INSERT INTO `table_name` (`n`, `s`) VALUES (1, 'a\\\\b');");
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }

      await run_sql(page, `SELECT * FROM \`${people}\` LIMIT 10`);
      await page.waitForSelector('.db-grid [data-cell="1:1"]');
      assert.equal(await page.textContent('.db-grid [data-cell="0:2"]'), '<BLOB 2 bytes>');
      await page.dblclick('.db-grid [data-cell="1:1"]');
      await page.fill('input[aria-label="编辑 name"]', "O'Brien");
      await page.keyboard.press('Enter');
      await page.waitForSelector('[role="dialog"]:has-text("这条语句会改动数据")');
      await page.click('.db-modal button.is-danger');
      await page.waitForSelector('.db-result-note:has-text("影响 1 行")');
      assert.equal(mariadb_client(mariadb, `SELECT name FROM \`${people}\` WHERE id = 2`), "O'Brien");

      await run_sql(page, 'SELECT SLEEP(30)');
      await page.waitForSelector('.db-action-row button.is-primary:has-text("取消"):not([disabled])');
      await page.click('.db-action-row button.is-primary');
      await page.waitForSelector('.db-status .db-notice:has-text("查询已取消")', { timeout: 10_000 });

      await open_structure(page, table);
      const sections = await check_sections(page);
      assert.ok(sections['索引'].includes('by_name_desc'), sections['索引']);
      assert.ok(sections['外键'].includes(people), sections['外键']);
      assert.ok(sections['触发器'].includes(`ab_touch_${stamp}`), sections['触发器']);
      assert.match(await page.textContent('.db-tables'), new RegExp(`ab_view_${stamp}`));
      assert.match(await page.textContent('.db-create pre'), /CREATE TABLE `a\\b_/);
      await page.reload();
      await page.click(`.db-connection-main:has-text("${name}")`);
      await page.waitForSelector('input[aria-label="连接名"]');
      await shoot_looks(page, shots, 'connections');
    },
  },
];
