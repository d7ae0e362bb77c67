// Generated from docs/protocol.schema.json by scripts/gen_protocol_types.py; do not edit.
// The backend protocol for the desktop application: every method with its params and
// result, the notifications and session/update types, the requests the backend sends.

/** the version this schema describes; initialize reports it */
export type ProtocolVersion = "tolva-jsonrpc-0.1";

/** any JSON value */
export type AnyValue = unknown;

export type NoParams = Record<string, never> | null;

/** trimmed; empty or null means absent */
export type OptionalString = string | null;

/** clamped to its range; absent or null takes the default */
export type ClampedInteger = number | null;

/** a message id, or its decimal text */
export type MessageIdParam = number | string | null;

/** epoch seconds */
export type Timestamp = number;

export interface ModelChoice {
  provider: string;
  model: string;
}

export interface SettingWrite {
  key: string;
  value?: AnyValue;
}

export interface StoredSetting {
  key: string;
  /** credentials come back as stored references */
  value: AnyValue;
  updatedAt: Timestamp;
}

export interface ExecutionAuth {
  /** autonomous: tools run without asking; passive: tools that need approval ask */
  mode: "passive" | "autonomous";
}

/** tool name -> saved decision */
export type PermanentDecisions = Record<string, "allow" | "deny">;

export interface Memory {
  id: string;
  target: string;
  content: string;
  tags: string[];
  createdAt: Timestamp;
  updatedAt: Timestamp;
}

export interface SessionParam {
  sessionId: string;
}

export interface TurnParam {
  sessionId: string;
  turnId: string;
}

export interface Session {
  id: string;
  source: string;
  title: string | null;
  model: string | null;
  provider: string | null;
  /** session/list shows null for a managed folder inside the data directory */
  workspacePath: string | null;
  parentSessionId: string | null;
  forkedFrom: string | null;
  forkedAt: number | null;
  createdAt: Timestamp;
  updatedAt: Timestamp;
  branchedAt: number | null;
  endReason: string | null;
  pinnedAt: number | null;
  archivedAt: number | null;
  messageCount: number;
  agoraGroupId: string | null;
  agoraLabel: string | null;
  agoraOrder: number | null;
  /** session/list only, while turns of the session run */
  activeTurns?: Array<{
    turnId: string;
    title: string;
    startedAt: number | null;
  }>;
}

export interface SessionResult {
  session: Session;
}

export interface Message {
  id: number;
  sessionId: string;
  role: string;
  content: string;
  toolCallId: string | null;
  /** the model's tool calls, as stored */
  toolCalls: AnyValue;
  toolName: string | null;
  createdAt: Timestamp;
  tokenCount: number | null;
  finishReason: string | null;
  turnId: string | null;
}

/** A new branch or fork, loaded with its full run graphs. */
export interface CopiedSession {
  session: Session;
  messages: Message[];
  runGraphs: StoredRunGraph[];
  outputFiles: OutputFile[];
  actionsByTurn: ActionsByTurn;
}

export interface StoredRunGraph {
  turnId: string;
  title: string | null;
  status: string | null;
  nodes: RunGraphNode[];
}

/** One step of a turn: a model call, direct work, a chapter, a sub-agent, a plan or an evaluation. */
export interface RunGraphNode {
  /** inline-title (the title call), checkpoint (files the pre-turn checkpoint left out), linear-1 (direct work), turn-aux-{n}, final-answer, ... */
  id: string;
  parentId?: string | null;
  sequence?: number;
  title?: string;
  subtitle?: string | null;
  kind: "llm" | "eval" | "plan" | "linear" | "chapter" | "subagent" | "orchestrated" | "checkpoint";
  status: "running" | "completed" | "failed" | "pending" | "stopped";
  startedAt?: number | null;
  completedAt?: number | null;
  durationMs?: number | null;
  detail?: string | null;
  /** llm nodes */
  modelRole?: string;
  input?: string | null;
  output?: string | null;
  /** the tool calls a model call asked for */
  toolCalls?: unknown[];
  /** heavy members were left out of this light form */
  detailStripped?: true;
}

export interface RunGraphEvent {
  type: "run_started" | "run_completed" | "run_failed" | "node_started" | "node_completed" | "node_failed";
  sessionId: string;
  turnId: string;
  /** the run's title */
  title: string;
  status: "running" | "completed" | "failed" | "interrupted";
  /** null for run events */
  node: RunGraphNode | null;
  timestamp: Timestamp;
}

/** One row of a turn's Actions timeline. */
export interface Action {
  id: string | null;
  sessionId: string;
  turnId: string;
  sourceSessionId: string | null;
  sourceTurnId: string | null;
  category: string;
  status: string;
  title: string;
  subtitle: string | null;
  toolName: string | null;
  argumentsPreview: string | null;
  resultPreview: string | null;
  errorPreview: string | null;
  modelNodeId: string | null;
  groupNodeId: string | null;
  toolCallId: string | null;
  toolCallIndex: number | null;
  sequence: number | null;
  path: string | null;
  displayPath: string | null;
  fileExistedBefore: boolean | null;
  openAvailable: boolean | null;
  diffAvailable: boolean | null;
  showCreatedContentAsGreen: boolean | null;
  createdAt: number | null;
  completedAt: number | null;
}

/** turn id -> its Actions rows, turns in the order they started */
export type ActionsByTurn = Record<string, Action[]>;

export interface OutputFile {
  turnId: string;
  path: string;
  name: string;
  mimeType: string;
  origin: string;
  size: number | null;
  createdAt: Timestamp;
}

/** {source}:{name}, source bundled (or default), user or agent; trimmed; "skill id is required" */
export type SkillId = string;

/** A skill as the Configure screen shows it. */
export interface SkillConfig {
  /** {source}:{name}, with source bundled for a built-in skill */
  id: string;
  name: string;
  description: string;
  /** default: a built-in skill */
  source: "default" | "user" | "agent";
  enabled: boolean;
  /** the override's text when there is one, else SKILL.md; empty when unreadable */
  content: string;
  overridden: boolean;
  /** modification time of that text */
  updatedAt: Timestamp;
}

export interface Attachment {
  id: string;
  name: string;
  mimeType: string;
  size: number;
  /** uploads/{id}/{safe name} under the data directory */
  path: string;
  createdAt: Timestamp;
}

/** An attachment as attachments/upload returned it (at least its id or path). */
export interface AttachmentRef {
  id?: string;
  name?: string;
  mimeType?: string;
  size?: number;
  path?: string;
  createdAt?: Timestamp;
}

export interface ToolDefinition {
  type: "function";
  name: string;
  description: string;
  /** the tool's JSON Schema */
  parameters: Record<string, unknown>;
}

export interface ToolStatus {
  name: string;
  category: string;
  toolset: string;
  mutating: boolean;
  approval: string;
  available: boolean;
  unavailableReason: string | null;
  resultBudget: number | null;
}

export interface ProcessParam {
  sessionId?: OptionalString;
  processId: string;
}

export interface ProcessAnswer {
  /** the process tool's own answer: for list `processes`, else the process's summary and recent output, or `error` */
  result: Record<string, unknown>;
}

export type SessionUpdate =
  | AgentMessageChunkUpdate
  | AgentMessageResetUpdate
  | ReasoningDeltaUpdate
  | RunGraphUpdate
  | ActionsUpdatedUpdate
  | FinalUpdate
  | ErrorUpdate
  | SessionTitleUpdate
  | PermissionRequestedUpdate
  | ClarificationRequestedUpdate
  | OutputFilesUpdate
  | ArtifactCreatedUpdate
  | CronRunUpdate
  | EvalHeartbeatUpdate;

// -32700: Parse error: the line is not JSON (or not UTF-8); answered with id null
// -32600: Invalid request: the JSON value is not an object; answered with id null
// -32601: Method not found: {method}
// -32602: Invalid parameters, and configuration a turn needs but lacks
// -32004: A named thing does not exist (Session not found: {id})
// -32000: Understood but could not be carried out
// -32603: Unexpected failure (its text)
export type ErrorCode = -32700 | -32600 | -32601 | -32602 | -32004 | -32000 | -32603;

/** The error member of an error answer. */
export interface RpcError {
  code: ErrorCode;
  message: string;
  /** left out when there is none */
  data?: AnyValue;
}

// Methods the backend answers

/** Kills managed processes, answers, reads nothing further and exits 0. */
export type ShutdownParams = NoParams;

export interface ShutdownResult {
  ok: true;
}

export interface InitializeParams {
  clientInfo?: {
    name?: string;
    version?: string;
  };
  protocolVersion?: string;
}

export interface InitializeResult {
  protocolVersion: ProtocolVersion;
  serverInfo: {
    name: "tolva-backend";
    version: string;
  };
  capabilities: {
    sessions: boolean;
    sessionBranching: boolean;
    settings: boolean;
    chat: boolean;
    streaming: boolean;
    attachments: boolean;
    tools: boolean;
    permissions: boolean;
    executionAuth: boolean;
    artifacts: boolean;
    /** chat/cleanup_failed_turn restores a turn's checkpoint */
    checkpoints?: boolean;
  };
  defaults: ModelChoice;
  dataDir: string;
}

export type PingParams = NoParams;

export interface PingResult {
  ok: true;
  version: string;
  provider: string;
  defaultModel: string;
  dataDir: string;
}

export interface SettingsGetParams {
  /** required */
  key: string;
  /** answered when the key was never stored */
  default?: AnyValue;
}

export interface SettingsGetResult {
  key: string;
  value: AnyValue;
}

export type SettingsSetParams = SettingWrite;

export type SettingsSetResult = StoredSetting;

/** Like settings/set, for keys starting with tools., mcp., homeassistant., integrations. or auxiliary. */
export type ToolsConfigureParams = SettingWrite;

export type ToolsConfigureResult = StoredSetting;

export interface ComposerSetSelectionParams {
  model: string;
  provider: string;
}

export type ComposerSetSelectionResult = ModelChoice;

export type ExecutionAuthGetParams = NoParams;

export type ExecutionAuthGetResult = ExecutionAuth;

export type ExecutionAuthSetParams = ExecutionAuth;

export type ExecutionAuthSetResult = ExecutionAuth;

export type PermissionsGetParams = NoParams;

export interface PermissionsGetResult {
  permanent: PermanentDecisions;
  /** session id -> the tools allowed for the rest of that session */
  session: Record<string, string[]>;
}

export interface PermissionsSetParams {
  toolName: string;
  /** ask removes the saved decision */
  decision: "allow" | "deny" | "ask";
}

export interface PermissionsSetResult {
  toolName: string;
  decision: "allow" | "deny" | "ask";
  permanent: PermanentDecisions;
}

export interface MemoryListParams {
  query?: OptionalString;
  /** 1..500, default 100 */
  limit?: ClampedInteger;
}

export interface MemoryListResult {
  memories: Memory[];
}

export interface MemoryDeleteParams {
  id: string;
}

export interface MemoryDeleteResult {
  deleted: boolean;
  id: string;
}

export interface ContextStatusParams {
  sessionId: string;
}

export interface ContextStatusResult {
  replayTokens: number;
  thresholdTokens: number;
  /** rounded to one decimal */
  usagePercent: number;
  hasSummary: boolean;
  compactedThroughId: number | null;
  replayMessageCount: number;
}

export interface SessionListParams {
  includeArchived?: boolean;
}

export interface SessionListResult {
  sessions: Session[];
}

export interface SessionNewParams {
  title?: OptionalString;
  model?: OptionalString;
  provider?: OptionalString;
  /** absent: a managed folder */
  workspacePath?: OptionalString;
  parentSessionId?: OptionalString;
  agoraGroupId?: OptionalString;
  agoraLabel?: OptionalString;
  agoraOrder?: number | null;
}

export type SessionNewResult = SessionResult;

export interface SessionBranchParams {
  sessionId: string;
  fromMessageId?: MessageIdParam;
  title?: OptionalString;
  agoraGroupId?: OptionalString;
  agoraLabel?: OptionalString;
  agoraOrder?: number | null;
}

export type SessionBranchResult = CopiedSession;

export interface SessionForkParams {
  sessionId: string;
  fromMessageId?: MessageIdParam;
  title?: OptionalString;
}

export type SessionForkResult = CopiedSession;

export type SessionLoadParams = SessionParam;

export interface SessionLoadResult {
  session: Session;
  messages: Message[];
  /** all but the newest five in a light form (heavy node members left out) */
  runGraphs: StoredRunGraph[];
  outputFiles: OutputFile[];
  /** turn id -> model-call node id -> reasoning summary */
  reasoningByTurn: Record<string, Record<string, string>>;
  actionsByTurn: ActionsByTurn;
  agoraGroups: [];
}

export type SessionArchiveParams = SessionParam;

export type SessionArchiveResult = SessionResult;

export interface SessionPinParams {
  sessionId: string;
  pinned?: boolean;
}

export type SessionPinResult = SessionResult;

export interface SessionRenameParams {
  sessionId: string;
  /** cut to 120 characters */
  title: string;
}

export type SessionRenameResult = SessionResult;

/** Removes the session with its branches and child runs; forks stay. The result is the deleted record. */
export type SessionDeleteParams = SessionParam;

export type SessionDeleteResult = SessionResult;

export type ActionsListParams = TurnParam;

export interface ActionsListResult {
  actions: Action[];
}

export type RunGraphDetailParams = TurnParam;

export interface RunGraphDetailResult {
  turnId: string;
  nodes: RunGraphNode[];
}

export type ToolsListParams = NoParams;

export interface ToolsListResult {
  tools: ToolDefinition[];
}

export interface ToolsStatusParams {
  sessionId?: OptionalString;
  apiKey?: OptionalString;
}

export interface ToolsStatusResult {
  tools: ToolStatus[];
}

export interface ProcessListParams {
  sessionId?: OptionalString;
}

export type ProcessListResult = ProcessAnswer;

export type ProcessStopParams = ProcessParam;

export type ProcessStopResult = ProcessAnswer;

export type ProcessRestartParams = ProcessParam;

export type ProcessRestartResult = ProcessAnswer;

/** Stores one file for later turns, from a local path or from base64 content. */
export interface AttachmentsUploadParams {
  name: string;
  /** a local file to copy; ~ expands */
  path?: string;
  /** standard alphabet with padding, no white space */
  base64?: string;
  /** default application/octet-stream */
  mimeType?: string;
  /** the declared size, checked */
  size?: number;
}

export interface AttachmentsUploadResult {
  attachment: Attachment;
}

/** Every skill of both roots, shadowed built-in ones included. */
export type SkillsListConfigParams = NoParams;

export interface SkillsListConfigResult {
  skills: SkillConfig[];
}

/** Creates a user skill from a template; the folder is the safe form of the name. */
export interface SkillsCreateConfigParams {
  /** "Skill name is required" when blank */
  name: string;
  /** default empty */
  description?: string | null;
}

export type SkillsCreateConfigResult = SkillConfig;

/** Copies a skill folder (or the folder of a SKILL.md) into the user skills; links stay links. */
export interface SkillsImportConfigParams {
  /** ~ expands */
  path: string;
}

export type SkillsImportConfigResult = SkillConfig;

/** Switches a skill on or off and/or replaces its text (a built-in skill's goes to its override). */
export interface SkillsUpdateConfigParams {
  id: SkillId;
  /** null or absent leaves it as it is */
  enabled?: boolean | null;
  /** the full SKILL.md text */
  content?: string | null;
}

export type SkillsUpdateConfigResult = SkillConfig;

/** Removes a user skill's folder and its enablement entry; built-in skills cannot be removed. */
export interface SkillsDeleteConfigParams {
  id: SkillId;
}

export interface SkillsDeleteConfigResult {
  deleted: true;
  id: string;
}

/** Removes a built-in skill's override, so its shipped text is used again. */
export interface SkillsRestoreDefaultParams {
  id: SkillId;
}

export type SkillsRestoreDefaultResult = SkillConfig;

/** Runs one turn and answers when it is over; session/update events report it while it runs. */
export interface ChatPromptParams {
  sessionId: string;
  /** trimmed */
  message?: string;
  attachments?: AttachmentRef[];
  workspacePath?: OptionalString;
  /** 1-64 ASCII letters, digits and hyphens; otherwise a new id */
  turnId?: string;
  model?: OptionalString;
  provider?: OptionalString;
  maxMode?: boolean;
  flashMode?: boolean;
  askMode?: boolean;
  apiKey?: OptionalString;
  openAiApiKey?: OptionalString;
  anthropicApiKey?: OptionalString;
  bedrockApiKey?: OptionalString;
  localApiKey?: OptionalString;
  deepSeekApiKey?: OptionalString;
  fireworksApiKey?: OptionalString;
  openRouterApiKey?: OptionalString;
  xaiApiKey?: OptionalString;
  exaApiKey?: OptionalString;
  /** oauth: the ChatGPT sign-in */
  openAiAuthMode?: OptionalString;
  openAiAccessToken?: OptionalString;
  openAiAccountId?: OptionalString;
  localBaseUrl?: OptionalString;
  auxProvider?: OptionalString;
  auxModel?: OptionalString;
}

export interface ChatPromptResult {
  stopReason: "end_turn" | "interrupted";
  /** the reply */
  message: string;
}

/** Puts the workspace back as it was before the turn, from the checkpoint taken at its start. */
export interface ChatCleanupFailedTurnParams {
  sessionId: string;
  turnId: string;
}

export interface ChatCleanupFailedTurnResult {
  /** whether the restore succeeded */
  restored: boolean;
  sessionId: string;
  turnId: string;
  /** the folder the checkpoint recorded */
  rootPath: string;
  /** the checkpoint's commit, 40 hex digits */
  preSha: string;
  /** Agora member turns */
  agoraPrefix?: string;
  /** Agora member turns: the files the restore removed */
  restoredPaths?: string[];
}

/** Runs on the reader thread, so a stop is never queued behind the turn it stops. */
export interface ChatInterruptParams {
  sessionId: string;
  /** only these running turns stop; absent: every turn of the session */
  turnIds?: string[] | null;
}

export interface ChatInterruptResult {
  interrupted: true;
  newlyRequested: boolean;
}

export interface Methods {
  "shutdown": { params: ShutdownParams; result: ShutdownResult };
  "initialize": { params: InitializeParams; result: InitializeResult };
  "ping": { params: PingParams; result: PingResult };
  "settings/get": { params: SettingsGetParams; result: SettingsGetResult };
  "settings/set": { params: SettingsSetParams; result: SettingsSetResult };
  "tools/configure": { params: ToolsConfigureParams; result: ToolsConfigureResult };
  "composer/set-selection": { params: ComposerSetSelectionParams; result: ComposerSetSelectionResult };
  "execution-auth/get": { params: ExecutionAuthGetParams; result: ExecutionAuthGetResult };
  "execution-auth/set": { params: ExecutionAuthSetParams; result: ExecutionAuthSetResult };
  "permissions/get": { params: PermissionsGetParams; result: PermissionsGetResult };
  "permissions/set": { params: PermissionsSetParams; result: PermissionsSetResult };
  "memory/list": { params: MemoryListParams; result: MemoryListResult };
  "memory/delete": { params: MemoryDeleteParams; result: MemoryDeleteResult };
  "context/status": { params: ContextStatusParams; result: ContextStatusResult };
  "session/list": { params: SessionListParams; result: SessionListResult };
  "session/new": { params: SessionNewParams; result: SessionNewResult };
  "session/branch": { params: SessionBranchParams; result: SessionBranchResult };
  "session/fork": { params: SessionForkParams; result: SessionForkResult };
  "session/load": { params: SessionLoadParams; result: SessionLoadResult };
  "session/archive": { params: SessionArchiveParams; result: SessionArchiveResult };
  "session/pin": { params: SessionPinParams; result: SessionPinResult };
  "session/rename": { params: SessionRenameParams; result: SessionRenameResult };
  "session/delete": { params: SessionDeleteParams; result: SessionDeleteResult };
  "actions/list": { params: ActionsListParams; result: ActionsListResult };
  "run_graph/detail": { params: RunGraphDetailParams; result: RunGraphDetailResult };
  "tools/list": { params: ToolsListParams; result: ToolsListResult };
  "tools/status": { params: ToolsStatusParams; result: ToolsStatusResult };
  "process/list": { params: ProcessListParams; result: ProcessListResult };
  "process/stop": { params: ProcessStopParams; result: ProcessStopResult };
  "process/restart": { params: ProcessRestartParams; result: ProcessRestartResult };
  "attachments/upload": { params: AttachmentsUploadParams; result: AttachmentsUploadResult };
  "skills/list-config": { params: SkillsListConfigParams; result: SkillsListConfigResult };
  "skills/create-config": { params: SkillsCreateConfigParams; result: SkillsCreateConfigResult };
  "skills/import-config": { params: SkillsImportConfigParams; result: SkillsImportConfigResult };
  "skills/update-config": { params: SkillsUpdateConfigParams; result: SkillsUpdateConfigResult };
  "skills/delete-config": { params: SkillsDeleteConfigParams; result: SkillsDeleteConfigResult };
  "skills/restore-default": { params: SkillsRestoreDefaultParams; result: SkillsRestoreDefaultResult };
  "chat/prompt": { params: ChatPromptParams; result: ChatPromptResult };
  "chat/cleanup_failed_turn": { params: ChatCleanupFailedTurnParams; result: ChatCleanupFailedTurnResult };
  "chat/interrupt": { params: ChatInterruptParams; result: ChatInterruptResult };
}

// Notifications the backend sends (their params)

/** One event of a session; `update.type` selects its shape (see updates). */
export interface SessionUpdateParams {
  sessionId: string;
  update: SessionUpdate;
}

/** One model or CLI call attempt, retries included: scalars only, never prompts, outputs or error texts. */
export interface TelemetryCallParams {
  call_type: "llm_api" | "cli";
  purpose: string;
  provider: string | null;
  model: string | null;
  attempt: number;
  retry_reason: string | null;
  outcome: "ok" | "error" | "interrupted";
  error_kind: string | null;
  duration_ms: number | null;
}

export interface Notifications {
  "session/update": SessionUpdateParams;
  "telemetry/call": TelemetryCallParams;
}

// session/update types

/** The next piece of the visible reply. */
export interface AgentMessageChunkUpdate {
  type: "agent_message_chunk";
  delta: string;
}

/** Drop what was streamed so far (a retried call streams again). */
export interface AgentMessageResetUpdate {
  type: "agent_message_reset";
}

export interface ReasoningDeltaUpdate {
  type: "reasoning_delta";
  turnId: string;
  /** the model call */
  nodeId: string;
  delta: string;
}

export interface RunGraphUpdate {
  type: "run_graph";
  event: RunGraphEvent;
}

export interface ActionsUpdatedUpdate {
  type: "actions_updated";
  event: {
    sessionId: string;
    turnId: string;
    /** the rows just recorded */
    actions: Action[];
  };
}

export interface FinalUpdate {
  type: "final";
  message: string;
  interrupted: boolean;
  /** left out by the image-edit path */
  outputFailureKind?: null | "linear_limit" | "call_budget";
}

export interface ErrorUpdate {
  type: "error";
  message: string;
  turnId: string;
  /** a started run that failed */
  category?: "output_failure";
  failureKind?: "persist_failed" | "provider_http_400" | "provider_http_4xx" | "provider_configuration" | "provider_or_backend";
}

export interface SessionTitleUpdate {
  type: "session_title";
  title: string;
}

/** Sent before the permission/request it announces. */
export interface PermissionRequestedUpdate {
  type: "permission_requested";
  event: PermissionRequestParams;
}

/** Sent before the clarify/request it announces. */
export interface ClarificationRequestedUpdate {
  type: "clarification_requested";
  event: ClarifyRequestParams;
}

export interface OutputFilesUpdate {
  type: "output_files";
  event: {
    turnId: string;
    files: OutputFile[];
  };
}

export interface ArtifactCreatedUpdate {
  type: "artifact_created";
  event: {
    sessionId: string;
    turnId: string;
    /** null for a batch announcement */
    artifact: Record<string, unknown> | null;
    /** absent for a batch announcement */
    index?: number;
    total: number;
    waveSize: number;
  };
}

export interface CronRunUpdate {
  type: "cron_run";
  job: string;
  /** the first 500 characters of the job's reply */
  message: string;
}

export interface EvalHeartbeatUpdate {
  type: "eval_heartbeat";
  turnId: string;
  evalRunId: string;
  evalPath: string;
}

// Requests the backend sends to the application

/** Asks before a tool runs; no time limit. Only approved true approves. */
export interface PermissionRequestParams {
  sessionId?: string;
  turnId?: string | null;
  toolName: string;
  summary: string;
  detail?: string;
  /** the tool's arguments */
  arguments?: Record<string, unknown>;
}

export interface PermissionRequestResult {
  approved: boolean;
  scope?: "once" | "session" | "always";
  /** why it was refused */
  reason?: string;
}

/** Asks the person a question; no time limit. */
export interface ClarifyRequestParams {
  sessionId?: string;
  turnId?: string | null;
  question: string;
  options?: string[];
  requestId?: string;
}

export interface ClarifyRequestResult {
  answer?: string | null;
  cancelled: boolean;
}

/** Opens a file for the person; the backend waits up to 240 s. */
export interface ArtifactsOpenParams {
  path: string;
}

export interface ArtifactsOpenResult {
  opened: boolean;
  reason?: string;
}

/** Drives the application's browser (browser/navigate, browser/click, ...); the backend waits up to 240 s and takes any object. */
export type BrowserActionParams = Record<string, unknown>;

export type BrowserActionResult = Record<string, unknown>;

export interface BackendRequests {
  "permission/request": { params: PermissionRequestParams; result: PermissionRequestResult };
  "clarify/request": { params: ClarifyRequestParams; result: ClarifyRequestResult };
  "artifacts/open": { params: ArtifactsOpenParams; result: ArtifactsOpenResult };
  [method: `browser/${string}`]: { params: BrowserActionParams; result: BrowserActionResult };
}
