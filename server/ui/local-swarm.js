// A code-generation pipeline for small local models, run in the page: plan the files, write them,
// check them, and ask for a fix while a check fails (a small model rarely gets a page right the
// first time but often mends a named fault). The model is whatever `complete(messages)` reaches
// (the local engine, or the server's chat). When the checks still fail after the fixes, the job is
// handed to the desktop's operator, which has the real tools, with the files so far.

export const LIMITS = Object.freeze({ files: 12, fileBytes: 200000, fixes: 2 });

const FENCE = /(?:^|\n)(?:(?:\*\*|`|#+\s*|\/\/\s*file:\s*|<!--\s*file:\s*)([\w./-]+\.\w+)(?:\*\*|`|\s*-->)?\s*\n)?```([\w+-]*)[ \t]*([\w./-]+\.\w+)?\s*\n([\s\S]*?)\n```/g;
const DEFAULT_NAME = { html: 'index.html', css: 'style.css', js: 'script.js', javascript: 'script.js', json: 'data.json', py: 'main.py', python: 'main.py' };

// [{path, language, content}] from a model's answer: each fenced block, named by the name on its
// fence line or the line before it, else by its language. Paths that climb out ("..") or start
// at the root are dropped; a later block of the same path replaces the earlier.
export function parseFiles(output) {
  const files = new Map();
  for (const m of String(output ?? '').matchAll(FENCE)) {
    const language = (m[2] || '').toLowerCase();
    const path = (m[3] || m[1] || DEFAULT_NAME[language] || '').replace(/^\.\//, '');
    if (!path || path.startsWith('/') || path.split('/').includes('..')) continue;
    if (m[4].length > LIMITS.fileBytes) continue;
    files.set(path, { path, language: language || path.split('.').pop(), content: m[4] });
    if (files.size >= LIMITS.files) break;
  }
  return [...files.values()];
}

// Whether the brackets of a source text pair up, strings and comments aside.
export function balanced(source) {
  const pairs = { ')': '(', ']': '[', '}': '{' };
  const stack = [];
  const text = String(source).replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*|'(?:\\.|[^'\\\n])*'|"(?:\\.|[^"\\\n])*"|`(?:\\.|[^`\\])*`/g, '');
  for (const ch of text) {
    if ('([{'.includes(ch)) stack.push(ch);
    else if (pairs[ch] && stack.pop() !== pairs[ch]) return false;
  }
  return stack.length === 0;
}

// The problems of a set of files, as short texts a model can act on; empty when they pass.
export function checkFiles(files) {
  const problems = [];
  if (!files.length) return ['The answer held no file in a fenced code block.'];
  const names = new Set(files.map((f) => f.path));
  for (const f of files) {
    if (!f.content.trim()) problems.push(`${f.path} is empty.`);
    if (/\.html?$/.test(f.path)) {
      if (!/<(html|body)[\s>]/i.test(f.content)) problems.push(`${f.path} has no <html> or <body>.`);
      for (const [, ref] of f.content.matchAll(/(?:src|href)="(?!https?:|data:|#|\/)([^"]+\.(?:js|css))"/g)) {
        if (!names.has(ref.replace(/^\.\//, ''))) problems.push(`${f.path} links ${ref}, which was not written.`);
      }
    }
    if (/\.(js|css|json)$/.test(f.path) && !balanced(f.content)) problems.push(`${f.path} has unbalanced brackets.`);
  }
  return problems;
}

const SYSTEM = 'You write small, complete web projects. Answer only with fenced code blocks, each starting with ```<language> <file name>.';

// Runs the pipeline for `goal`. `complete(messages)` answers a model reply text; `onStage`
// ({stage, attempt, problems}) follows it. Gives {files, problems, attempts, handOff}.
export async function runPipeline({ goal, complete, onStage = () => {}, fixes = LIMITS.fixes }) {
  const messages = [
    { role: 'system', content: SYSTEM },
    { role: 'user', content: `Plan the files for this, then write every one of them: ${goal}` },
  ];
  onStage({ stage: 'write', attempt: 0, problems: [] });
  let answer = await complete(messages);
  let files = parseFiles(answer);
  let problems = checkFiles(files);
  let attempts = 0;
  while (problems.length && attempts < fixes) {
    attempts += 1;
    onStage({ stage: 'fix', attempt: attempts, problems });
    messages.push({ role: 'assistant', content: answer });
    messages.push({ role: 'user', content: `Fix these problems and send every file again:\n- ${problems.join('\n- ')}` });
    answer = await complete(messages);
    const mended = parseFiles(answer);
    const byPath = new Map(files.map((f) => [f.path, f]));
    for (const f of mended) byPath.set(f.path, f);
    files = [...byPath.values()];
    problems = checkFiles(files);
  }
  onStage({ stage: problems.length ? 'failed' : 'done', attempt: attempts, problems });
  return { files, problems, attempts, handOff: problems.length > 0 };
}

// The operator task that hands the job to the desktop: the goal, what is wrong, and the files.
export function handOffTask(goal, files, problems) {
  const listing = files.map((f) => `--- ${f.path}\n${f.content}`).join('\n').slice(0, 60000);
  return `${goal}\n\nA small model in the browser started this and could not finish it. Problems left:\n- ${problems.join('\n- ')}\n\nIts files so far:\n${listing}`;
}

// Hands the job to the desktop's operator; {job_id, ...} or {error}.
export async function handOffToDesktop(api, goal, files = [], problems = []) {
  try {
    return await api.post('/api/operator', { task: handOffTask(goal, files, problems), auto_accept: false });
  } catch (error) {
    return { error: error?.message ?? String(error) };
  }
}
