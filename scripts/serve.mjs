import { fileURLToPath } from 'node:url';
import { startStaticServer } from './staticServer.mjs';

const root = fileURLToPath(new URL('../web/', import.meta.url));
const port = Number(process.env.PORT || 8765);
const { server, url } = await startStaticServer(root, port);
console.log(`Quillmere is served on ${url} (Ctrl-C stops it).`);
process.on('SIGINT', () => { server.close(); process.exit(0); });
