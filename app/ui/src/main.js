import './style.css';
import { createApp, start } from './app.js';
import { previewApi } from './api/preview.js';
import { shellApi } from './api/shell.js';

const query = new URLSearchParams(window.location.search);
const api = window.__zub ? shellApi(window.__zub) : previewApi(query.get('mock'));
start(createApp(api, document.getElementById('app')), query);
