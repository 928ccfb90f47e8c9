import { describe, expect, it } from 'vitest';
import { import_openapi_document, openapi_example_value, parse_openapi_text, value_text } from './openapi';

const OAS3_YAML = `
openapi: 3.0.3
info: { title: Pets }
servers: [{ url: "https://api.example.test/v1/" }]
paths:
  /pets/{id}:
    parameters:
      - { name: limit, in: query, example: 5 }
      - { name: X-Trace, in: header, schema: { type: boolean } }
    get:
      tags: [pets, extra]
      operationId: getPet
      parameters:
        - { name: limit, in: query, example: 9 }
        - { name: sort, in: query, schema: { type: array, items: { type: string, default: name } } }
        - { name: id, in: path }
        - "not an object"
    post:
      summary: Add pet
      requestBody:
        content:
          application/json:
            schema:
              type: object
              properties:
                name: { type: string, example: Rex }
                age: { type: integer }
                tags: { type: array, items: { type: string } }
    x-internal: { summary: ignored }
  /health:
    put:
      requestBody:
        content:
          application/x-www-form-urlencoded:
            schema: { properties: { a: { example: [1, null, true] }, b: { type: object } } }
    patch:
      requestBody: { content: { text/plain: { example: hello } } }
`;

const SWAGGER2 = JSON.stringify({
  swagger: '2.0',
  info: { name: 'Legacy' },
  basePath: '/api/',
  paths: { '/users': { delete: { tags: ['users'] } }, '/skip': 'no' },
});

describe('import_openapi_document', () => {
  it('reads an OAS3 YAML document into folders by first tag and requests in document order', () => {
    const collection = import_openapi_document(parse_openapi_text(OAS3_YAML));
    expect(collection?.name).toBe('Pets');
    expect(collection?.folders).toEqual(['pets']);
    const requests = collection!.requests;
    expect(requests.map((r) => [r.name, r.folder, r.request.method, r.request.url])).toEqual([
      ['getPet', 'pets', 'GET', 'https://api.example.test/v1/pets/{id}'],
      ['Add pet', null, 'POST', 'https://api.example.test/v1/pets/{id}'],
      ['PUT /health', null, 'PUT', 'https://api.example.test/v1/health'],
      ['PATCH /health', null, 'PATCH', 'https://api.example.test/v1/health'],
    ]);
    // The path-level parameter wins over the operation's of the same name.
    expect(requests[0].request.query.map((r) => [r.key, r.value])).toEqual([['limit', '5'], ['sort', 'name']]);
    expect(requests[0].request.headers.map((r) => [r.key, r.value])).toEqual([['X-Trace', 'false']]);
    expect([requests[0].request.body_type, requests[0].request.timeout_seconds]).toEqual(['none', 30]);
    expect(requests[1].request.body_type).toBe('json');
    expect(JSON.parse(requests[1].request.body)).toEqual({ name: 'Rex', age: 0, tags: [''] });
    expect(requests[1].request.body).toContain('\n  "name"');
    expect(requests[2].request.form).toEqual([
      { key: 'a', value: '1,,true', enabled: true, value_type: 'text' },
      { key: 'b', value: '[object Object]', enabled: true, value_type: 'text' },
    ]);
    expect([requests[3].request.body_type, requests[3].request.body]).toEqual(['text', 'hello']);
  });

  it('builds a Swagger 2 address from its defaults', () => {
    const collection = import_openapi_document(parse_openapi_text(SWAGGER2));
    expect(collection?.name).toBe('Legacy');
    expect(collection?.requests.map((r) => [r.name, r.folder, r.request.url])).toEqual([['DELETE /users', 'users', 'https://localhost/api/users']]);
    const schemes = import_openapi_document({ schemes: ['http'], host: 'h:8', paths: { '/': { get: {} } } });
    expect([schemes?.name, schemes?.requests[0].request.url]).toEqual(['OpenAPI 接口', 'http://h:8/']);
  });

  it.each([[null], [[]], [{ paths: [] }], ['text'], [{ openapi: '3' }]])('refuses %j', (document) => {
    expect(import_openapi_document(document)).toBeNull();
  });

  it('reads neither JSON nor YAML as null', () => {
    expect(parse_openapi_text('{ "a": [1, }')).toBeNull();
    expect(parse_openapi_text('a: b: c')).toBeNull();
  });
});

describe('example values', () => {
  it.each([
    [{ type: 'string', example: 'x', default: 'y' }, 'x'],
    [{ type: 'number', default: 2.5 }, 2.5],
    [{ type: 'boolean' }, false],
    [{ type: 'array', items: { type: 'integer' } }, [0]],
    ['nope', ''],
  ])('%j', (schema, value) => {
    expect(openapi_example_value(schema)).toEqual(value);
  });

  it.each([[1e21, '1e+21'], [0.1, '0.1'], [null, 'null'], [[1, [2, 3]], '1,2,3'], [{}, '[object Object]']])('%j as text', (value, text) => {
    expect(value_text(value)).toBe(text);
  });
});
