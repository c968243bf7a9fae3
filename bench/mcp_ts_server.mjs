// The yardstick of the tool-server benchmark: a minimal stdio server built with the official
// TypeScript SDK (the 1.x package pinned in tests/mcp), registering trivial tools under the
// names given on the command line. Each tool accepts an optional `path` and answers {}.
//
//   node mcp_ts_server.mjs NAME...
const sdk = new URL('../tests/mcp/node_modules/@modelcontextprotocol/sdk/dist/esm/', import.meta.url);
const { McpServer } = await import(new URL('server/mcp.js', sdk));
const { StdioServerTransport } = await import(new URL('server/stdio.js', sdk));
const z = await import(new URL('../tests/mcp/node_modules/zod/index.js', import.meta.url));

const server = new McpServer({ name: 'ts-yardstick', version: '1.0.0' });
for (const name of process.argv.slice(2)) {
  server.registerTool(name, {
    description: `trivial ${name}`,
    inputSchema: { path: z.string().optional() },
    outputSchema: {},
  }, async () => ({ content: [{ type: 'text', text: '{}' }], structuredContent: {} }));
}
await server.connect(new StdioServerTransport());
