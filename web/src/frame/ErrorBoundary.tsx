import { Component, type ErrorInfo, type ReactNode } from "react";

interface ErrorBoundaryProps {
  children: ReactNode;
  /** A display of the caller's own instead of the default block; it gets the try-again action. */
  fallback?: (tryAgain: () => void) => ReactNode;
}

interface ErrorBoundaryState {
  error: unknown;
  failed: boolean;
}

/** Keeps a failing view from taking the whole page down; "Try again" builds it afresh. */
export class ErrorBoundary extends Component<ErrorBoundaryProps, ErrorBoundaryState> {
  override state: ErrorBoundaryState = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): ErrorBoundaryState {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("ErrorBoundary caught:", error, info.componentStack);
  }

  private readonly tryAgain = () => this.setState({ error: null, failed: false });

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    if (this.props.fallback) return this.props.fallback(this.tryAgain);
    return (
      <div className="view-error" role="alert">
        <p>Something went wrong displaying this view.</p>
        <button type="button" className="btn btn--small" onClick={this.tryAgain}>
          Try again
        </button>
      </div>
    );
  }
}
