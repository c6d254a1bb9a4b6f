import { useNavigate } from "@tanstack/react-router"
import { LoginForm } from "@/features/account/login-form"

export function LoginPage() {
  const navigate = useNavigate()
  return (
    <div className="flex flex-col">
      <LoginForm onSwitchToSignUp={() => void navigate({ to: "/signup" })} />
    </div>
  )
}
