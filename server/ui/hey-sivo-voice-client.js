// The voice client: an utterance the browser has already transcribed goes to the server's voice
// route, which says what to do with it. The wake-word listener (voice-activation.js) sends its
// commands through it; nothing here listens or records.

// Sends a command to the server's voice route; {mode, transcript} or {error}.
export async function sendVoiceCommand(api, transcript) {
  try {
    return await api.post('/api/voice/command', { transcript });
  } catch (error) {
    return { error: error?.message ?? String(error) };
  }
}
