// The session-based era (initialize, then requests) with the 1.x client of the official SDK.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

import { conformance, endOfInput } from './conformance.mjs';
import { TOLVANE_BIN } from './helpers.mjs';

let negotiated;

conformance({
  era: 'session',
  async connect(env) {
    const transport = new StdioClientTransport({ command: TOLVANE_BIN, args: ['mcp'], env });
    // The client hands the version the server answered to its transport.
    transport.setProtocolVersion = (v) => { negotiated = v; };
    const client = new Client({ name: 'conformance-1x', version: '1.0.0' });
    await client.connect(transport);
    return { client, transport };
  },
  expectedVersion: () => negotiated === '2025-11-25',
});

endOfInput('session', {
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'eof', version: '1' } },
});
